/*
 * Handles a drive through a block device of the kernel driver. create_block_device() has the
 * driver fill the record, and apply_block_geometry() then takes the instance from it, so creation
 * must have succeeded first. Reset and destruction name the device by that instance, while
 * internal I/O goes by the device path.
 */
#include "block_backed_drive.h"

#include <cstring>

#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/raw_io.h"
#include "lumraserver/platform/win_api.h"

int BlockBackedDrive::reset_device() {
    const int rc =
        lumra_os_blk_reset(kernel, static_cast<uint32_t>(dg_id), static_cast<uint32_t>(instance));
    if (rc < 0) {
        lumra::log()->error("Failed to reset PD{}", pd_id);
        return rc;
    }
    return 0;
}

int BlockBackedDrive::internal_io(InternalIoRequest& request) {
    if (request.type != kInternalIoRead && request.type != kInternalIoWrite) {
        lumra::log()->error("Unknown internal req type {}", request.type);
        return -1;
    }
    const int rc =
        lumra_os_disk_rw(devpath, reinterpret_cast<void*>(request.buffer), request.offset,
                         request.length, request.type == kInternalIoRead);
    if (rc != 0) lumra::log()->error("PD{}: Failed to do internal IO: {}", pd_id, rc);
    return rc;
}

int BlockBackedDrive::hot_removed() {
    if (state == kPdsMissing) {
        lumra::log()->warn("PD{}/{} hotremoved in missing state", pd_id, devpath);
        return -lumra::kEALREADY;
    }
    // The instance is cleared only after the destroy call, which needs it to name the device.
    update_state(-1);
    lumra_os_blk_destroy(kernel, static_cast<uint32_t>(instance));
    instance = -1;
    record = BlockCreateRecord{};
    return 0;
}

int BlockBackedDrive::fail_init(int rc) {
    update_state(-1);
    return rc;
}

bool BlockBackedDrive::disk_big_enough(uint64_t disk_bytes) {
    if (disk_bytes > kMinDiskBytes) return true;
    lumra::log()->error("PD{} size too small: {}", pd_id, disk_bytes);
    return false;
}

int BlockBackedDrive::create_block_device() {
    record = BlockCreateRecord{};
    record.queue_count = lumra::kDriveQueues;
    // A path that exactly fills the array is refused too, so at least one byte after the copied
    // text keeps its initial value.
    if (devpath.size() >= sizeof record.path) {
        lumra::log()->error("PD{}: device path too long: {}", pd_id, devpath);
        return -lumra::kEINVAL;
    }
    std::memcpy(record.path, devpath.data(), devpath.size());
    if (const int rc = lumra_os_blk_create(kernel, record); rc != 0) {
        record = BlockCreateRecord{};
        return rc;
    }
    // The instance indexes the drive slots of the DMA space and the IPC page.
    if (record.instance >= static_cast<uint32_t>(lumra::kDriveSlots)) {
        lumra::log()->error("PD{}: driver gave instance {} out of range", pd_id, record.instance);
        // Destroyed through the record's number, because the drive's own instance is not set until
        // the geometry is applied.
        lumra_os_blk_destroy(kernel, record.instance);
        record = BlockCreateRecord{};
        return -lumra::kEINVAL;
    }
    return 0;
}

void BlockBackedDrive::apply_block_geometry(uint64_t disk_bytes) {
    nrq = lumra::kDriveQueues;
    qlen = 9;
    lba_shift = 9;
    instance = static_cast<int32_t>(record.instance);
    // The subtraction is unsigned: a disk smaller than the metadata area would wrap to a huge
    // sector count, so the size must be checked beforehand.
    uint64_t sectors = (disk_bytes - kMetadataAreaBytes) / 512;
    if (restricted_nr_sects != 0 && sectors > restricted_nr_sects) sectors = restricted_nr_sects;
    // Rounds down to a multiple of 8 sectors (4096 bytes), so 1003 becomes 1000; done after the
    // cap, it can't exceed it.
    nr_sects = sectors & ~uint64_t{7};
}

void BlockBackedDrive::destroy_block_device() {
    if (state != kPdsMissing && instance >= 0)
        lumra_os_blk_destroy(kernel, static_cast<uint32_t>(instance));
}
