/*
 * Brings a generic disk up by its path: init cuts the path out of the guid, polls until the disk
 * reports a size, has the kernel driver create a block device over it and only then sets geometry
 * and state. A hot plug runs the same init again, so the instance and sizes of the earlier run are
 * cleared first. Deallocation and write-cache control are refused.
 */
#include "block_device_drive.h"

#include <chrono>

#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/scsi_query.h"

BlockDeviceDrive::BlockDeviceDrive(const KernelPtr& kernel_handle, const DmaSpacePtr& dma,
                                   const GpuPtr& gpu_device, const LedPtr& leds_in,
                                   lumra::IPCPage* page, const luapi::PhysicalDriveConfig& config)
    : BlockBackedDrive(kernel_handle, dma, gpu_device, leds_in, page, config) {}

BlockDeviceDrive::~BlockDeviceDrive() {
    destroy_block_device();
    lumra::log()->info("PD{} destroyed: guid {}", pd_id, guid);
}

// The refusal makes the deallocation of a whole drive group fail, so a group with such a member
// still owes its initialisation.
int BlockDeviceDrive::dealloc() { return -lumra::kENOTSUP; }

int BlockDeviceDrive::get_vwc(bool&) { return -lumra::kENOTSUP; }

int BlockDeviceDrive::set_vwc(bool) { return -lumra::kENOTSUP; }

int BlockDeviceDrive::hot_plugged() {
    const int rc = init(1);
    if (rc != 0) return rc;
    lumra::log()->info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id, guid,
                       devpath, pd_state_text(), nrq, qlen);
    return 0;
}

int BlockDeviceDrive::init(int state_hint) {
    instance = -1;
    nrq = qlen = lba_shift = 0;
    nr_sects = 0;
    const size_t prefix = sizeof kBlockDevicePrefix - 1;
    devpath = guid.size() > prefix ? guid.substr(prefix) : std::string();

    // The disk may take a while to appear after an arrival.
    const uint32_t tries = (timeout_ms + 999) / 1000;
    uint64_t disk_bytes = 0;
    // The time-out is rounded up to whole tries one second apart: 2500 ms gives 3 tries with 2
    // sleeps, and 0 gives none, so init fails at once. A reported size of 0 counts as not there
    // yet.
    for (uint32_t attempt = 0; attempt < tries; ++attempt) {
        if (attempt > 0) lumra::clock::sleep_for(std::chrono::seconds(1));
        uint64_t size = 0;
        if (lumra_os_get_disk_size(devpath, size) == 0 && size != 0) {
            disk_bytes = size;
            break;
        }
    }
    if (disk_bytes == 0) return fail_init(-lumra::kEINVAL);
    if (!disk_big_enough(disk_bytes)) return fail_init(-lumra::kEINVAL);
    if (create_block_device() != 0) return fail_init(-lumra::kEINVAL);
    apply_block_geometry(disk_bytes);
    model = "LUMRA_Generic_Blk";
    update_state(state_hint);
    return 0;
}
