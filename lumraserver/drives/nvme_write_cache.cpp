/*
 * Reads and switches a drive's volatile write cache through the platform layer, testing the
 * capability bit first so that a drive without the cache is never asked.
 */
#include "nvme_write_cache.h"

#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/nvme_query.h"

int nvme_drive_get_vwc(const LumraPhysicalDrive& drive, uint64_t caps, bool& enabled) {
    if (!(caps & lumra::kNvmeCapVolatileWriteCache)) {
        enabled = false;
        return 0;
    }
    const int rc = lumra_os_nvme_get_vwc(drive.devpath, enabled);
    if (rc != 0) lumra::log()->error("Failed to get VWC of PD{}: {}", drive.pd_id, rc);
    return rc;
}

int nvme_drive_set_vwc(LumraPhysicalDrive& drive, uint64_t caps, bool enabled) {
    if (!(caps & lumra::kNvmeCapVolatileWriteCache)) return -lumra::kENOTSUP;
    const int rc = lumra_os_nvme_set_vwc(drive.devpath, enabled);
    if (rc != 0) {
        lumra::log()->error("Failed to disable VWC of PD{}: {}", drive.pd_id, rc);
        return rc;
    }
    // The flag follows the device: it changes only once the call has succeeded, so a failed switch
    // leaves the earlier state recorded.
    if (enabled)
        drive.flags &= ~kPdfVwcOff;
    else
        drive.flags |= kPdfVwcOff;
    return 0;
}
