/*
 * Decides whether a set of drives may form a drive group, and wipes partition-table areas on a
 * drive. The check tests the member count for the RAID mode first, then each drive's state and
 * hot-spare flag, and stops at the first refusal with a text for the caller. The wipe is a
 * separate operation that writes zeros to the drive; it does not run the check itself.
 */
#include "dg_members.h"

#include <sstream>
#include <vector>

#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace lumra {

namespace {

bool count_fits(luapi::DriveGroupMode mode, size_t n) {
    switch (mode) {
        case luapi::DGM_RAID0:
            return n >= 1;
        case luapi::DGM_RAID1:
            return n >= 2;
        case luapi::DGM_RAID10:
            // Members are mirrored in pairs: 2 and 4 are accepted, 3 is refused.
            return n >= 2 && n % 2 == 0;
        case luapi::DGM_RAID5:
            return n >= 3;
        case luapi::DGM_RAID6:
            return n >= 4;
        default:
            return false;
    }
}

}  // namespace

// The refusal text is written only when the result is false; on success the caller's string keeps
// its old content. The member pointers are dereferenced, so none may be null.
bool check_dg_members(luapi::DriveGroupMode mode,
                      const std::vector<std::shared_ptr<LumraPhysicalDrive>>& members,
                      std::string& refusal) {
    std::ostringstream text;
    if (!count_fits(mode, members.size())) {
        text << "Invalid number of PDs for " << dg_mode_to_string(mode) << ": " << members.size();
        refusal = text.str();
        return false;
    }
    for (const auto& drive : members) {
        if (drive->state != kPdsUnconfiguredGood) {
            text << "PD" << drive->pd_id << " guid " << drive->guid << " not in valid state: "
                 << pd_state_to_string(static_cast<int32_t>(drive->state));
            refusal = text.str();
            return false;
        }
        // A drive can pass the state check and still be reserved as a hot spare, so the flag is
        // tested separately.
        if (drive->flags & kPdfHotspare) {
            text << "PD" << drive->pd_id << " guid " << drive->guid << " is hotspare";
            refusal = text.str();
            return false;
        }
    }
    return true;
}

int clean_pd_gpt(LumraPhysicalDrive& drive) {
    // 8192 bytes cover the protective MBR and the primary GPT header with both 512-byte and
    // 4096-byte sectors.
    const std::vector<uint8_t> zeros(8192, 0);
    uint64_t area = 0;
    int r = drive.metadata_area_offset(area);
    if (r == 0) r = drive.internal_write(zeros.data(), 0, zeros.size());
    // Clears the last 4096 bytes of the metadata area. Each step runs only when the one before
    // succeeded, so a failure here leaves the start of the drive already zeroed.
    if (r == 0) r = drive.internal_write(zeros.data(), area + kMetadataAreaBytes - 4096, 4096);
    if (r == 0) return 0;
    log()->error("PD{}: Failed to clean GPT: {}", drive.pd_id, r);
    // The original code goes to the log only; callers get -kEIO for a failure of any step.
    return -kEIO;
}

}  // namespace lumra
