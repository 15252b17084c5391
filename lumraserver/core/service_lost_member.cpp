// A member a group's record names but whose drive record is gone. A replace takes the old
// member's record out of the file before the new drive's record and the group's switch to it
// are saved; a stop in between leaves such a file. The start does not refuse the whole service
// for it: a failed member of the same kind takes the position, made the way a start makes a
// pulled member (missing when its device is gone), and gets a record of its own so that the
// next save names a record for every member. The group runs degraded until the member is
// replaced; its data is never taken from that drive.
#include <memory>
#include <string>

#include "config_store.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/platform/logger.h"
#include "service.h"

namespace lumra {

std::shared_ptr<LumraPhysicalDrive> LumraService::stand_in_for_lost_member(
    const luapi::DriveGroupConfig& group, const std::string& guid) {
    auto logger = log();
    if (!config_store) return nullptr;
    // The members of a group are of one kind (a replace keeps it): a member still present
    // tells the kind, the time-out and the size restriction of the lost one.
    std::shared_ptr<LumraPhysicalDrive> sibling;
    for (const auto& [index, member_guid] : group.physical_drives_map()) {
        (void)index;
        auto found = pd_map.find(member_guid);
        if (found != pd_map.end()) {
            sibling = found->second;
            break;
        }
    }
    if (!sibling) {
        logger->error("DG{}: no member with a drive record; cannot stand in for {}",
                      group.dg_id(), guid);
        return nullptr;
    }
    const int32_t pd_id = config_store->add_pd_config(
        guid, static_cast<luapi::PhysicalDriveType>(sibling->pd_type), kPdfUsed | kPdfError, -1,
        sibling->timeout_ms, sibling->restricted_nr_sects, 0);
    if (pd_id < 0) {
        logger->error("DG{}: no drive number left for the lost member {}: {}", group.dg_id(),
                      guid, pd_id);
        return nullptr;
    }
    luapi::PhysicalDriveConfig& stored = (*config_store->message().mutable_pd_map_v3())[pd_id];
    stored.set_dg_id(group.dg_id());
    luapi::PhysicalDriveConfig record = stored;
    record.set_sed_key(config_store->get_sed_key(guid, 0));
    std::shared_ptr<LumraPhysicalDrive> drive = build_drive(record);
    if (!drive) {
        config_store->remove_pd_config(pd_id);
        logger->error("DG{}: failed to make a drive for the lost member {}", group.dg_id(), guid);
        return nullptr;
    }
    logger->warn("DG{}: member {} has no drive record; PD{} stands in for it as a failed member",
                 group.dg_id(), guid, pd_id);
    pd_map[guid] = drive;
    return drive;
}

}  // namespace lumra
