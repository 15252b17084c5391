// The drive-group handlers: create a group from unconfigured drives, delete groups without
// virtual drives, edit one attribute of a group, and the list, list-id and describe queries.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "cc_manager.h"
#include "config_store.h"
#include "dg_members.h"
#include "event_db.h"
#include "handler_frame.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_neighbours.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/echoed_input.h"
#include "lumraserver/platform/logger.h"
#include "service.h"
#include "task_group.h"

namespace lumra {

namespace {

// Create, delete and edit each hold service_mutex for the whole call and pass the activation gate
// before they look at dg_map. Delete and edit change the config_store records first, save them,
// and touch the running groups only after the save has succeeded; a failed save puts the earlier
// records back. Creation has to start its group before saving, so it undoes its steps by hand with
// KeptFreeDrives and KeptCheckMark. Follow-up work is queued in pds_to_prepare, pds_to_release and
// pending_dg_destroys before kick_gpu_thread is called. The queries hand read_call two ways to
// answer, one from the live maps and one from a ServiceReadView.
constexpr const char* kCreatePrefix = "CreateDG: ";
constexpr const char* kDeletePrefix = "DeleteDG: ";
constexpr const char* kEditPrefix = "DriveGroupEdit: ";

using DrivePtr = std::shared_ptr<LumraPhysicalDrive>;

// The text goes to the client as it stands, without the prefix and log level that HandlerError
// takes.
grpc::Status plain(grpc::StatusCode code, const std::string& text) {
    return grpc::Status(code, text);
}

// The member numbers of a group, in member order.
template <class Record>
void fill_members(const LumraDriveGroup& group, Record* record) {
    // An empty slot is passed on as -1 instead of being skipped, so positions in the list still
    // match the member slots: PD3, an empty slot and PD5 give 3, -1, 5.
    for (const auto& member : group.members) record->add_pd_ids(member ? member->pd_id : -1);
}

// What the describe and the list records share.
template <class Record>
void fill_common(const LumraService& service, const LumraDriveGroup& group, Record* record) {
    record->set_dg_id(group.dg_id);
    record->set_block_num(group.total_blocks);
    record->set_free_block_num(group.free_blocks);
    record->set_used_block_num(group.used_blocks);
    record->set_mode(static_cast<luapi::DriveGroupMode>(group.mode));
    record->set_state(static_cast<luapi::DriveGroupState>(group.state));
    fill_members(group, record);
    record->set_vd_num(static_cast<int32_t>(group.vds.size()));
    record->set_sync_cur_pos(group.sync_pos);
    record->set_sync_end_pos(group.sync_total_sectors());
    int32_t rebuilding = -1;
    bool cc_running = false;
    // Without the IPC block the defaults stand: no group is rebuilding (-1) and no check is
    // running.
    if (service.ipc) {
        // The IPC fields are plain integers, so atomic_ref supplies the atomic load. The two loads
        // here are separate, and the pair is not one consistent snapshot.
        rebuilding = std::atomic_ref<int16_t>(service.ipc->rebuilding_dg_id).load();
        // The range is checked before the number is used as an index into active; a group number
        // outside it reports cc_running as false.
        if (group.dg_id >= 0 && group.dg_id < static_cast<int32_t>(kMaxDriveGroups))
            cc_running =
                std::atomic_ref<uint8_t>(service.ipc->active[group.dg_id].cc_policy).load() != 0;
    }
    record->set_rebuilding_dg_id(rebuilding);
    record->set_cc_running(cc_running);
    // The null test comes first, so without a check manager the error is reported as false.
    record->set_cc_error(service.cc_manager &&
                         service.cc_manager->get_dg_cc_error(static_cast<uint32_t>(group.dg_id)));
    record->set_uuid(group.uuid);
}

// The records as the deletion of the group leaves them: no record of the group, its members
// free drives (as LumraPhysicalDrive::unassign leaves them), and no spare serving it (one that
// served only this group is no spare any more, as HotspareManager::remove_dg leaves it).
void forget_group_records(LumraConfig& store, const LumraDriveGroup& group) {
    // This works on the stored message alone. The live drives, groups and spares stay as they are,
    // which lets DriveGroupDelete save the result first and tear down afterwards, or put the old
    // message back.
    luapi::LumraConfig& conf = store.message();
    auto& records = *conf.mutable_pd_map_v3();
    for (const DrivePtr& member : group.members) {
        if (!member) continue;
        auto record = records.find(member->pd_id);
        // The lookup uses find and not operator[], which would insert an empty record for a drive
        // that has none.
        if (record == records.end()) continue;
        record->second.set_dg_id(-1);
        // Only these two bits are cleared; others, such as kPdfLocating, outlive the group.
        record->second.set_flags(record->second.flags() & ~uint32_t(kPdfUsed | kPdfDegraded));
        record->second.set_rebuild_pos(0);
    }
    auto& spare_map = *conf.mutable_hotspares();
    if (auto served = spare_map.find(group.dg_id); served != spare_map.end()) {
        // The entry is copied before it is erased, since the loop below still needs its GUIDs. It
        // has to be gone before that loop, or the deleted group itself would count as another
        // group being served. If DG0 lists spares A and B and DG1 lists B, deleting DG0 takes the
        // spare flag from A and leaves it on B.
        const luapi::HotsparePDs released = served->second;
        spare_map.erase(served);
        for (const std::string& guid : released.pd_guids()) {
            bool serves_another = false;
            for (const auto& [dg_id, guids] : spare_map) {
                (void)dg_id;
                for (const std::string& other : guids.pd_guids()) serves_another |= other == guid;
            }
            if (serves_another) continue;
            // Drive records are keyed by drive number while spares are listed by GUID, so the
            // record is found by a scan.
            for (auto& [pd_id, record] : records) {
                (void)pd_id;
                if (record.guid() == guid)
                    record.set_flags(record.flags() & ~uint32_t(kPdfHotspare));
            }
        }
    }
    store.remove_dg_config(group.dg_id);
}

// The check manager's error mark of a group number as it was before a creation: taking the
// group down again clears the mark (leaving an entry), and an undone creation must leave the
// record as it found it.
class KeptCheckMark {
  public:
    // A missing entry and an entry holding false are different states, so had_ is kept beside
    // mark_.
    KeptCheckMark(const luapi::LumraConfig& conf, int32_t dg_id) : dg_id_(dg_id) {
        const auto& marks = conf.cc_conf().dg_cc_error();
        auto found = marks.find(static_cast<uint32_t>(dg_id));
        had_ = found != marks.end();
        if (had_) mark_ = found->second;
    }
    // Call this after the group has been taken down, because that step writes the mark. A number
    // that had no entry before loses the one it gained.
    void restore(luapi::LumraConfig& conf) const {
        auto& marks = *conf.mutable_cc_conf()->mutable_dg_cc_error();
        if (had_)
            marks[static_cast<uint32_t>(dg_id_)] = mark_;
        else
            marks.erase(static_cast<uint32_t>(dg_id_));
    }

  private:
    int32_t dg_id_;
    bool had_ = false;
    bool mark_ = false;
};

// The free drives a creation binds, as they were: an undone creation gives them back their
// rebuild positions (taking a member out leaves position 0) and their records as they stood.
class KeptFreeDrives {
  public:
    // The three vectors run in parallel, one position per drive. The lookup with at needs a record
    // under each drive's pd_id; DriveGroupCreate finds its members through that same map.
    KeptFreeDrives(const luapi::LumraConfig& conf, const std::vector<DrivePtr>& drives)
        : drives_(drives) {
        for (const DrivePtr& drive : drives) {
            positions_.push_back(drive->rebuild_pos);
            records_.push_back(conf.pd_map_v3().at(drive->pd_id));
        }
    }
    // This must run after the drives have been taken out of the group, or their removal would
    // overwrite the positions put back here.
    void restore(luapi::LumraConfig& conf) const {
        for (size_t i = 0; i < drives_.size(); ++i) {
            drives_[i]->rebuild_pos = positions_[i];
            (*conf.mutable_pd_map_v3())[drives_[i]->pd_id] = records_[i];
        }
    }

  private:
    std::vector<DrivePtr> drives_;
    std::vector<uint64_t> positions_;
    std::vector<luapi::PhysicalDriveConfig> records_;
};

}  // namespace

grpc::Status LumraService::DriveGroupCreate(const luapi::DriveGroupCreateRequest* request,
                                            luapi::DriveGroupCreateReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    if (dg_map.size() >= kMaxDriveGroups)
        return plain(grpc::StatusCode::RESOURCE_EXHAUSTED, "Only support four DGs currently");

    // Each number is resolved in two steps: the stored record gives the GUID, and pd_map gives the
    // live drive for it. A drive that is on record but not present therefore fails at the second
    // step with its own message. The order of the request becomes the member order.
    std::vector<DrivePtr> members;
    std::set<uint32_t> named;
    for (int i = 0; i < request->pd_ids_size(); ++i) {
        const uint32_t pd_id = request->pd_ids(i);
        const auto& records = config_store->message().pd_map_v3();
        auto record = records.find(static_cast<int32_t>(pd_id));
        if (record == records.end())
            return HandlerError(grpc::StatusCode::NOT_FOUND, kCreatePrefix, spdlog::level::err)
                   << "Failed to get PD" << pd_id << " guid";
        auto drive = pd_map.find(record->second.guid());
        if (drive == pd_map.end() || !drive->second)
            return HandlerError(grpc::StatusCode::NOT_FOUND, kCreatePrefix, spdlog::level::err)
                   << "PD" << pd_id << " not in physical_drives";
        // A drive named twice would mirror or stripe with itself.
        if (!named.insert(pd_id).second)
            return HandlerError(grpc::StatusCode::INVALID_ARGUMENT, kCreatePrefix,
                                spdlog::level::err)
                   << "PD" << pd_id << " listed twice";
        log()->debug("Create DG disk[{}] with guid: {}", i, drive->second->guid);
        members.push_back(drive->second);
    }

    std::string refusal;
    // The member check comes before the cleaning below, so a refused combination leaves the
    // partition tables of its drives alone. An empty pd_ids list passes the loop above and arrives
    // here as an empty vector.
    if (!check_dg_members(request->mode(), members, refusal))
        return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kCreatePrefix,
                            spdlog::level::err)
               << refusal;

    {
        // One task is added per drive, and each lambda holds its own shared pointer to it.
        // wait_all is called before anything is bound; a nonzero result ends the call while the
        // records are still unchanged, so there is no configuration to undo.
        TaskGroup cleaning;
        for (const DrivePtr& member : members)
            cleaning.add([member] { return clean_pd_gpt(*member); });
        if (cleaning.wait_all() != 0)
            return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kCreatePrefix,
                                spdlog::level::err)
                   << "Failed to clean PD GPT";
    }

    // Taken before add_dg_config and assign_to_dg get hold of the members, so it keeps the drives
    // as they were while free.
    const KeptFreeDrives free_drives(config_store->message(), members);
    const luapi::DriveGroupConfig record =
        config_store->add_dg_config(request->mode(), request->init_type(), members);
    // The group number comes from add_dg_config, which is why the check mark can only be kept from
    // here on. It must still be read before the group is started or taken down.
    const int32_t dg_id = record.dg_id();
    const KeptCheckMark check_mark(config_store->message(), dg_id);
    for (const DrivePtr& member : members) {
        member->assign_to_dg(dg_id, false);
        log()->info("Binding PD{} -> DG{}", member->pd_id, dg_id);
    }

    std::shared_ptr<LumraDriveGroup> group = LumraDriveGroup::create(
        dg_id, record.mode(), record.block_num(), members, ipc, kernel_handle, record.flags(),
        record.uuid(), record.sync_pos(), request->init_type(), record.rebuild_speed());
    // Two failures meet here: no group object at all, or a group that did not start. With an
    // object, delete_dg takes the group down; without one, the members assigned above are released
    // one by one.
    if (!group || group->start() != 0) {
        // The list is copied before delete_dg runs, so the loop below does not depend on what is
        // left in the group afterwards.
        const std::vector<DrivePtr> bound = group ? group->members : members;
        if (group)
            group->delete_dg();
        else
            for (const DrivePtr& member : bound) member->unassign();
        for (const DrivePtr& member : bound) log()->info("Restore PD{} state", member->pd_id);
        // The order matters: the members are already out of the group, so their old positions and
        // records can be put back for good.
        free_drives.restore(config_store->message());
        config_store->remove_dg_config(dg_id);
        check_mark.restore(config_store->message());
        return HandlerError(grpc::StatusCode::UNAVAILABLE, kCreatePrefix, spdlog::level::err)
               << "Failed to create DG" << dg_id << " in kernel module";
    }

    // The record written by add_dg_config is brought up to the state of the started group before
    // it is saved.
    update_dg_config(*group);
    // The members' metadata areas are blank since the deallocation: each holds its copy of
    // the new configuration before the file names it a member.
    std::map<std::string, DrivePtr> joining;
    // The drives are keyed by GUID for save_config, which is told in this way which ones are
    // joining.
    for (const DrivePtr& member : members) joining[member->guid] = member;
    if (!save_config(joining)) {
        // A start would not know the group: it goes again, from the driver with the next
        // cycle, and its members are free drives as the file has them.
        group->delete_dg();
        // The same undo as for a failed start, but here the group did start, so its destruction is
        // also queued and the GPU thread is kicked.
        free_drives.restore(config_store->message());
        config_store->remove_dg_config(dg_id);
        check_mark.restore(config_store->message());
        pending_dg_destroys().push_back(dg_id);
        kick_gpu_thread(false);
        return HandlerError(grpc::StatusCode::INTERNAL, kCreatePrefix, spdlog::level::err)
               << "DG" << dg_id << " not created: failed to save the configuration";
    }
    notify_all_kinds();
    record_event(20009, {{"dg_id", std::to_string(dg_id)}});
    // The members are queued and the group is entered in dg_map only once the save has succeeded,
    // so no failure path has to take them out again. The kick follows when both are in place.
    for (const DrivePtr& member : members) pds_to_prepare.push_back(member);
    dg_map[dg_id] = group;
    kick_gpu_thread(false);
    reply->set_dg_id(dg_id);
    reply->set_dg_uuid(record.uuid());
    return grpc::Status::OK;
}

grpc::Status LumraService::DriveGroupDelete(const luapi::DriveGroupDeleteRequest* request,
                                            luapi::DriveGroupDeleteReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;

    // Groups are judged one by one, and refusals go into the reply while the call itself returns
    // OK. With ids 1, 1 and 9, where DG1 has no virtual drives and DG9 does not exist, doomed
    // holds DG1 once and failed_dgs holds 9.
    std::vector<std::shared_ptr<LumraDriveGroup>> doomed;
    std::set<int32_t> taken;
    for (const uint32_t requested : request->dg_ids()) {
        // Ids beyond the signed range name no group; texts show the id as it was sent.
        const int32_t dg_id =
            requested > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(requested);
        // An id of 4294967295 is looked up as -1, while its failed entry and message still show
        // 4294967295.
        auto found = dg_map.find(dg_id);
        grpc::Status refusal;
        if (found == dg_map.end()) {
            refusal = HandlerError(grpc::StatusCode::NOT_FOUND, kDeletePrefix, spdlog::level::warn)
                      << "DG" << requested << " not found";
        } else if (!found->second->vds.empty()) {
            refusal = HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kDeletePrefix,
                                   spdlog::level::warn)
                      << "DG" << dg_id << " still has " << found->second->vds.size() << "VD(s)";
        } else {
            // A group named twice goes once: a second destroy would hit the driver again.
            if (taken.insert(dg_id).second) doomed.push_back(found->second);
            // An accepted group, or a repeat of one, skips the failure entry below; only the two
            // refusals reach it.
            continue;
        }
        set_failed(reply->add_failed_dgs(), requested, refusal);
    }
    // With nothing to delete there is no save, no notification and no kick.
    if (doomed.empty()) return grpc::Status::OK;

    // The configuration without the groups reaches the file before anything of them is torn
    // down: a save that fails leaves every group of the call as the file has it.
    {
        // A full copy of the message is the way back. One save covers all groups of the call, so
        // they are deleted together or not at all.
        const luapi::LumraConfig before = config_store->message();
        for (const auto& group : doomed) forget_group_records(*config_store, *group);
        if (!save_or_restore(before)) {
            for (const auto& group : doomed) {
                set_failed(
                    reply->add_failed_dgs(), static_cast<uint32_t>(group->dg_id),
                    HandlerError(grpc::StatusCode::INTERNAL, kDeletePrefix, spdlog::level::err)
                        << "DG" << group->dg_id
                        << " not deleted: failed to save the configuration");
            }
            // The failures are in the reply, so the status stays OK. The groups are still in
            // dg_map and running, since nothing below has happened yet.
            return grpc::Status::OK;
        }
    }
    std::vector<DrivePtr> spares;  // a spare that served only a deleted group is released
    // The list is taken before remove_dg is called. A spare released there would be missing from a
    // list taken later, and its record would not be refreshed at the end.
    for (const auto& [guid, spare] : hotspares.spares()) spares.push_back(spare);
    for (const auto& group : doomed) {
        const int32_t dg_id = group->dg_id;
        // The members are copied because they are still needed after delete_dg has taken the group
        // down.
        const std::vector<DrivePtr> former = group->members;
        hotspares.remove_dg(dg_id);
        pending_dg_destroys().push_back(dg_id);
        group->delete_dg();
        // The group object outlives this erase, because doomed still holds a shared pointer to it.
        dg_map.erase(dg_id);
        for (const DrivePtr& member : former) {
            if (!member) continue;
            // This runs after delete_dg, so the record is refreshed from the drive as the deletion
            // left it. Empty slots have nothing to release.
            pds_to_release.push_back(member);
            config_store->update_pd_config(*member);
        }
        record_event(20010, {{"dg_id", std::to_string(dg_id)}});
    }
    hotspares.save();
    // The refresh waits until every deleted group has been removed from the spares, so a spare
    // that served two of them is recorded once in its final state.
    for (const DrivePtr& spare : spares) config_store->update_pd_config(*spare);
    notify_all_kinds();
    // One kick serves the whole batch, after all destroys and releases have been queued.
    kick_gpu_thread(false);
    return grpc::Status::OK;
}

grpc::Status LumraService::DriveGroupEdit(const luapi::DriveGroupEditRequest* request,
                                          luapi::DriveGroupEditReply*) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    auto found = dg_map.find(request->dg_id());
    if (found == dg_map.end())
        return HandlerError(grpc::StatusCode::NOT_FOUND, kEditPrefix, spdlog::level::warn)
               << "DG" << request->dg_id() << " not found";
    LumraDriveGroup& group = *found->second;
    const int32_t dg_id = group.dg_id;
    const std::string& attr = request->attr();
    // A copy, because rebuild_speed lowercases it. The other attributes compare the text exactly:
    // "HIGH" is accepted as a speed, but "START" is refused for locating.
    std::string value = request->val();
    // Each change reaches the file in the records first; the group follows once it is there.
    const luapi::LumraConfig before = config_store->message();
    // This is a reference into the live message, so writing to it changes the configuration that
    // save_edit saves. When the save fails the earlier message is put back, and each branch
    // returns at once without using the reference again.
    luapi::DriveGroupConfig& record = (*config_store->message().mutable_dg_map())[dg_id];
    const auto save_edit = [&]() -> grpc::Status {
        if (save_or_restore(before)) return grpc::Status::OK;
        return HandlerError(grpc::StatusCode::INTERNAL, kEditPrefix, spdlog::level::err)
               << "DG" << dg_id << ": failed to save the configuration";
    };

    if (attr == "rebuild_speed") {
        // The character is taken as unsigned char because tolower is undefined for negative values
        // other than EOF, which a plain char can hold for non-ASCII input.
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        int32_t speed = 0;
        if (value == "low")
            speed = luapi::RBS_LOW;
        else if (value == "normal")
            speed = luapi::RBS_NORMAL;
        else if (value == "high")
            speed = luapi::RBS_HIGH;
        else
            return HandlerError(grpc::StatusCode::INVALID_ARGUMENT, "", spdlog::level::warn)
                   << "DriveGroupEdit: invalid speed value: " << echoed_input(value);
        // Setting the current speed again is refused before the record is touched, so it costs no
        // save.
        if (group.rebuild_speed == speed)
            return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, "", spdlog::level::warn)
                   << "DriveGroupEdit: rebuild_speed is already " << value;
        record.set_rebuild_speed(static_cast<luapi::RebuildSpeed>(speed));
        if (grpc::Status saved = save_edit(); !saved.ok()) return saved;
        // The GPU thread is kicked only when set_rebuild_speed returns true; the record and the
        // notification follow in either case.
        if (group.set_rebuild_speed(speed)) kick_gpu_thread(false);
        update_dg_config(group);
        notify_all_kinds();
        log()->info("DG{}: rebuild speed changed to {}", dg_id, value);
        return grpc::Status::OK;
    }
    if (attr == "locating") {
        const bool start = value == "start";
        // Checked before any flag changes, so a value other than start or stop leaves all the
        // drives as they are.
        if (!start && value != "stop")
            return plain(grpc::StatusCode::INVALID_ARGUMENT,
                         "Unknown value: " + echoed_input(value));
        for (const DrivePtr& member : group.members) {
            if (!member) continue;
            auto drive = config_store->message().mutable_pd_map_v3()->find(member->pd_id);
            if (drive == config_store->message().mutable_pd_map_v3()->end()) continue;
            // Only the stored flags change here, and just the locating bit of them. The live flags
            // follow after the save, so a failed save leaves the drives and their LEDs untouched.
            drive->second.set_flags(start ? drive->second.flags() | kPdfLocating
                                          : drive->second.flags() & ~uint32_t(kPdfLocating));
        }
        if (grpc::Status saved = save_edit(); !saved.ok()) return saved;
        if (start)
            log()->info("DG{}: Start locating", dg_id);
        else
            log()->info("DG{}: Stop locating", dg_id);
        // The LED service may be absent; the flags of the drives are then still changed and
        // recorded.
        const std::shared_ptr<DriveLedService> leds = drive_led_service();
        for (const DrivePtr& member : group.members) {
            if (!member) continue;
            if (leds) {
                if (start)
                    leds->locate_pd(member->led_info());
                else
                    leds->update_pd_led(member->led_info());
            }
            if (start)
                member->flags |= kPdfLocating;
            else
                member->flags &= ~kPdfLocating;
            config_store->update_pd_config(*member);
        }
        notify_all_kinds();
        return grpc::Status::OK;
    }
    if (attr == "rescue_mode") {
        if (value != "on")
            return plain(grpc::StatusCode::INVALID_ARGUMENT,
                         "Invalid value: " + echoed_input(value));
        // Rescue mode is open only to a group marked inconsistent, and only once: a second "on"
        // fails at the next test.
        if (!(group.flags & luapi::DGF_INCONSISTENT))
            return plain(grpc::StatusCode::FAILED_PRECONDITION,
                         "DG" + std::to_string(dg_id) + " is not in failed state");
        if (group.flags & luapi::DGF_RESCUE)
            return plain(grpc::StatusCode::FAILED_PRECONDITION,
                         "DG" + std::to_string(dg_id) + " is already in rescue mode");
        // The stored flags are built from the live ones plus the rescue bit, so the inconsistent
        // mark stays. The live group gets the bit only after the save.
        record.set_flags(group.flags | luapi::DGF_RESCUE);
        if (grpc::Status saved = save_edit(); !saved.ok()) return saved;
        group.flags |= luapi::DGF_RESCUE;
        update_dg_config(group);
        notify_all_kinds();
        kick_gpu_thread(false);
        return grpc::Status::OK;
    }
    if (attr == "marker") {
        // Any other marker would answer success and change nothing.
        if (value != "forced_online")
            return plain(grpc::StatusCode::INVALID_ARGUMENT,
                         "Invalid value: " + echoed_input(value));
        // Clearing the mark needs it to be set, so a second forced_online is refused. Once it is
        // cleared, rescue_mode is refused as well, since it tests the same bit.
        if (!(group.flags & luapi::DGF_INCONSISTENT))
            return plain(grpc::StatusCode::FAILED_PRECONDITION,
                         "DG" + std::to_string(dg_id) + " is not in failed state");
        // Just the inconsistent bit goes; the other flags, DGF_RESCUE among them, keep their
        // values.
        record.set_flags(group.flags & ~static_cast<uint32_t>(luapi::DGF_INCONSISTENT));
        if (grpc::Status saved = save_edit(); !saved.ok()) return saved;
        group.flags &= ~static_cast<uint32_t>(luapi::DGF_INCONSISTENT);
        update_dg_config(group);
        notify_all_kinds();
        kick_gpu_thread(false);
        return grpc::Status::OK;
    }
    return plain(grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + echoed_input(attr));
}

grpc::Status LumraService::DriveGroupDescribe(const luapi::DriveGroupDescribeRequest* request,
                                              luapi::DriveGroupDescribeReply* reply) {
    // Both functions fill the same reply, so a field added to one answer has to be added to the
    // other, or the result would depend on which of them read_call uses.
    return read_call(
        [&] { return describe_group(request, reply); },
        [&](const ServiceReadView& view) { return view.describe_group(*request, reply); });
}

// No lock is taken here, while dg_map is changed under service_mutex, so this must be called where
// the map cannot change meanwhile. The same holds for list_groups and list_group_ids.
grpc::Status LumraService::describe_group(const luapi::DriveGroupDescribeRequest* request,
                                          luapi::DriveGroupDescribeReply* reply) {
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    auto found = dg_map.find(request->dg_id());
    if (found == dg_map.end())
        return HandlerError(grpc::StatusCode::NOT_FOUND,
                            "DriveGroupDescribe: ", spdlog::level::warn)
               << "DG" << request->dg_id() << " not found";
    const LumraDriveGroup& group = *found->second;
    luapi::DriveGroupInfo* info = reply->mutable_drive_group();
    fill_common(*this, group, info);
    info->set_dg_id(request->dg_id());
    (*info->mutable_attrs())["rebuild_speed"] = rebuild_speed_to_string(group.rebuild_speed);
    info->set_is_rescue_mode_enabled((group.flags & luapi::DGF_RESCUE) != 0);
    info->set_is_readonly_mode_enabled((group.flags & luapi::DGF_READONLY) != 0);
    return grpc::Status::OK;
}

grpc::Status LumraService::DriveGroupList(const luapi::DriveGroupListRequest* request,
                                          luapi::DriveGroupListReply* reply) {
    return read_call(
        [&] { return list_groups(request, reply); },
        [&](const ServiceReadView& view) { return view.list_groups(*request, reply); });
}

grpc::Status LumraService::list_groups(const luapi::DriveGroupListRequest* request,
                                       luapi::DriveGroupListReply* reply) {
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    // As a set, the wanted ids lose their repeats and their order: each group is listed once, in
    // the order of dg_map. For ids 2, 0, 2 the reply holds two records.
    const std::set<int32_t> wanted(request->dg_ids().begin(), request->dg_ids().end());
    // All ids are checked before the first record is added, so one unknown id fails the call with
    // no groups in the reply. With all set, the ids are ignored, unknown ones included; with
    // neither, the list comes back empty and OK.
    if (!request->all()) {
        for (const int32_t dg_id : request->dg_ids())
            if (!dg_map.count(dg_id))
                return HandlerError(grpc::StatusCode::NOT_FOUND, "ListDG: ", spdlog::level::warn)
                       << "DG" << dg_id << " not found";
    }
    for (const auto& [dg_id, group] : dg_map) {
        if (!request->all() && !wanted.count(dg_id)) continue;
        fill_common(*this, *group, reply->add_drive_groups());
    }
    return grpc::Status::OK;
}

grpc::Status LumraService::DriveGroupListID(const luapi::DriveGroupListIDRequest* request,
                                            luapi::DriveGroupListIDReply* reply) {
    return read_call([&] { return list_group_ids(request, reply); },
                     [&](const ServiceReadView& view) { return view.list_group_ids(reply); });
}

grpc::Status LumraService::list_group_ids(const luapi::DriveGroupListIDRequest*,
                                          luapi::DriveGroupListIDReply* reply) {
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    // Only the map keys are read, so the ids come without touching the groups or the IPC block.
    for (const auto& entry : dg_map) reply->add_dg_ids(entry.first);
    return grpc::Status::OK;
}

}  // namespace lumra
