/*
 * Brings up a SCSI disk by resolving its WWID to a device path, reading its identity and size, and
 * creating a driver block device on it. init runs these steps in that order and derives the drive
 * state last, so no state is published for a half-built drive. Hot plugging runs the same
 * sequence, and destruction takes the block device down before resetting the LED.
 */
#include "scsi_drive.h"

#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/scsi_query.h"

SCSIDrive::SCSIDrive(const KernelPtr& kernel_handle, const DmaSpacePtr& dma,
                     const GpuPtr& gpu_device, const LedPtr& leds_in, lumra::IPCPage* page,
                     const luapi::PhysicalDriveConfig& config)
    : BlockBackedDrive(kernel_handle, dma, gpu_device, leds_in, page, config) {}

SCSIDrive::~SCSIDrive() {
    destroy_block_device();
    if (auto manager = leds()) manager->reset_pd_led(led_info());
    lumra::log()->info("PD{} destroyed: guid {}", pd_id, guid);
}

int SCSIDrive::dealloc() { return -lumra::kENOTSUP; }

int SCSIDrive::get_vwc(bool& enabled) {
    enabled = false;
    return 0;
}

int SCSIDrive::set_vwc(bool) { return 0; }

int SCSIDrive::hot_plugged() {
    // Hint 1 lets the drive leave the missing state, which a derivation with hint 0 would keep.
    const int rc = init(1);
    if (rc < 0) {
        lumra::log()->error("PD{} hot_plugged: failed to initialize drive", pd_id);
        return rc;
    }
    lumra::log()->info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, devpath,
                       pd_state_text());
    return 0;
}

// Every failing step ends in fail_init with -EINVAL, so callers learn the cause from logs at best,
// not from the code.
int SCSIDrive::init(int state_hint) {
    if (lumra_os_scsi_get_path(guid, devpath) != 0) return fail_init(-lumra::kEINVAL);
    std::string wwid;
    uint64_t disk_bytes = 0;
    if (lumra_os_scsi_get_info(devpath, wwid, model, disk_bytes, zero_fill) != 0)
        return fail_init(-lumra::kEINVAL);
    if (!disk_big_enough(disk_bytes)) return fail_init(-lumra::kEINVAL);
    if (create_block_device() != 0) return fail_init(-lumra::kEINVAL);
    apply_block_geometry(disk_bytes);
    update_state(state_hint);
    return 0;
}
