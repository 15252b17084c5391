// The managed-resources snapshot: every drive, group and virtual drive the core holds and the
// state of the consistency checks, taken under the service mutex so that it agrees with every
// management change. The asynchronous schema's own records, not those of the list calls.
#include <set>

#include "cc_manager.h"
#include "lumraapi_async.pb.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/drives/virtual_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/ipc_access.h"
#include "service.h"

namespace lumra {

namespace {

using GroupMap = std::map<int32_t, std::shared_ptr<LumraDriveGroup>>;

// A missing id gives null and adds no entry to the map. The pointer is borrowed from the map's
// shared_ptr, so it is good only while the caller keeps that entry in place, here by holding the
// service mutex.
const LumraDriveGroup* find_group(const GroupMap& groups, int64_t dg_id) {
    auto it = groups.find(static_cast<int32_t>(dg_id));
    return it == groups.end() ? nullptr : it->second.get();
}

// Zero stands for "no such group", so a running id of -1, which no group has, comes out as UUID 0.
uint64_t group_uuid(const GroupMap& groups, int64_t dg_id) {
    const LumraDriveGroup* group = find_group(groups, dg_id);
    return group ? group->uuid : 0;
}

// Speeds other than the three listed give the text "(null)" and not a null pointer: the result is
// assigned to a string in the attribute map, which cannot take null. A speed of 32 ends up there.
const char* rebuild_speed_text(int32_t speed) {
    switch (speed) {
        case 1: return "low";
        case 4: return "normal";
        case 16: return "high";
        default: return "(null)";
    }
}

// Copies one drive into its record. The drive may name a group the core does not hold, so the
// group pointer is tested at each use: with dg_id 3 and no group 3 the record keeps dg_id 3 but
// has group UUID 0 and state DGS_UNKNOWN.
void fill_drive(const LumraPhysicalDrive& drive, const GroupMap& groups, const HotspareManager& hotspares,
                int16_t running_dg_id, luapi::PhysicalDrive* out) {
    const LumraDriveGroup* group = find_group(groups, drive.dg_id);
    out->set_uuid(drive.uuid);
    out->set_pd_id(drive.pd_id);
    out->set_dg_uuid(group ? group->uuid : 0);
    out->set_dg_id(drive.dg_id);
    out->set_guid(drive.guid);
    out->set_slot_id(drive.slot_id);
    out->set_state(static_cast<luapi::PhysicalDriveState>(drive.state));
    out->set_type(static_cast<luapi::PhysicalDriveType>(drive.pd_type));
    out->set_model(drive.model);
    out->set_sector_num(drive.nr_sects);
    out->set_numa_node(drive.numa_node());
    // Both health values come from the log already held in the drive object, so reading them costs
    // no I/O while the mutex is held.
    out->set_wearout(drive.smart.log[5]);
    out->set_critical_warning(drive.smart.log[0]);
    out->set_rebuild_cur_pos(drive.rebuild_pos);
    // All ones means there is no end position. Only a drive in the rebuild state whose group
    // exists gets a real one, the group's sync length.
    out->set_rebuild_end_pos(drive.state == kPdsRebuild && group ? group->sync_total_sectors() : ~uint64_t{0});
    // This is the group the engine works on, not the drive's own: the caller reads it once, and
    // every drive of the snapshot gets the same value, members and spares alike.
    out->set_rebuilding_dg_id(running_dg_id);
    out->set_rebuilding_dg_uuid(group_uuid(groups, running_dg_id));
    out->set_dg_state(group ? static_cast<luapi::DriveGroupState>(group->state) : luapi::DGS_UNKNOWN);
    out->set_dev_path(drive.devpath);
    out->set_is_locating((drive.flags & kPdfLocating) != 0);
    std::set<int32_t> spare_of;
    // A result other than 0 leaves both spare fields at their defaults.
    if (hotspares.get_spare_dgs(drive.guid, spare_of) == 0) {
        for (int32_t dg_id : spare_of) {
            // The any-group marker sets the flag and ends the loop, so ids after it in the set's
            // ascending order are not listed.
            if (dg_id == HotspareManager::kAnyGroup) {
                out->set_is_global_hotspare(true);
                break;
            }
            // Groups that do not exist are skipped: a spare registered for groups 0 and 2 lists
            // one UUID when only group 0 is there.
            if (const LumraDriveGroup* spare_group = find_group(groups, dg_id))
                out->add_hotspares(spare_group->uuid);
        }
    }
    out->set_serial(drive.serial);
}

// Copies one group into its record. Both the IPC page and the check manager may be null; the
// fields that depend on them are then false.
void fill_group(const LumraDriveGroup& group, const IPCPage* ipc, const CCManager* cc,
                luapi::DriveGroup* out) {
    out->set_uuid(group.uuid);
    out->set_dg_id(group.dg_id);
    out->set_mode(static_cast<luapi::DriveGroupMode>(group.mode));
    out->set_state(static_cast<luapi::DriveGroupState>(group.state));
    out->set_block_num(group.total_blocks);
    out->set_free_block_num(group.free_blocks);
    out->set_used_block_num(group.used_blocks);
    // An empty member slot is sent as 0 instead of being dropped, so that an entry's position
    // remains the member's index in the group.
    for (const auto& member : group.members) out->add_pd_uuids(member ? member->uuid : 0);
    out->set_vd_num(static_cast<int32_t>(group.vds.size()));
    auto& attrs = *out->mutable_attrs();
    attrs["rebuild_speed"] = rebuild_speed_text(group.rebuild_speed);
    // These five speeds are constants; of the speeds, only rebuild_speed above is read from the
    // group.
    for (const char* key : {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"})
        attrs[key] = "normal";
    attrs["auto_failover"] = "DISABLE";
    attrs["spdk_bdev"] = "DISABLE";
    out->set_sync_cur_pos(group.sync_pos);
    out->set_sync_end_pos(group.sync_total_sectors());
    // The group id indexes the page's array of active groups, so it is checked against both ends
    // first; an id outside the range reports no running check.
    const bool in_slots = group.dg_id >= 0 && group.dg_id < kMaxDriveGroups;
    out->set_cc_running(ipc && in_slots && ipc_load(ipc->active[group.dg_id].cc_policy) != 0);
    out->set_cc_error(cc && cc->get_dg_cc_error(static_cast<uint32_t>(group.dg_id)));
    out->set_running_cx(0);
    out->set_strip_shift(0);
    out->set_cur_vwc(true);
    out->set_saved_vwc(true);
}

void fill_virtual_drive(const LumraDriveGroup& group, const LumraVirtualDrive& vd, luapi::VirtualDrive* out) {
    out->set_uuid(vd.uuid);
    out->set_vd_id(vd.vd_id);
    out->set_dg_uuid(group.uuid);
    out->set_dg_id(group.dg_id);
    out->set_block_num(vd.block_num);
    out->set_dev_path(vd.display_path(true));  // the stored path: a snapshot queries no disk
    out->set_vd_state(static_cast<luapi::DriveGroupState>(vd.state()));
}

// Copies the check settings and the current task. The task goes under key 0 of the task map, where
// a client also finds the idle task of a core without a manager.
void fill_checks(const CCManager& cc, const GroupMap& groups, luapi::ConsistencyCheck* out) {
    luapi::ConsistencyCheckSetting* setting = out->mutable_setting();
    setting->set_schedule_mode(static_cast<luapi::CCScheduleMode>(cc.schedule_mode()));
    setting->set_schedule_base_epoch(cc.base_epoch());
    setting->set_next_schedule_epoch(cc.next_schedule_epoch());
    setting->set_cc_policy(static_cast<luapi::CCPolicy>(cc.policy()));
    for (int dg_id : cc.excluded_dgs()) {
        setting->add_excluded_dg_ids(static_cast<uint32_t>(dg_id));
        // The id is sent in any case, the UUID only for a group that exists, so the two lists can
        // differ in length and must not be paired by index. Excluding 0 and 7 with only group 0
        // present gives two ids and one UUID.
        if (const LumraDriveGroup* group = find_group(groups, dg_id)) setting->add_excluded_dg_uuids(group->uuid);
    }

    const luapi::CCTask task = cc.current_task();  // a copy: the manager goes on meanwhile
    luapi::ConsistencyCheckTaskInfo& info = (*out->mutable_cur_tasks())[0];
    info.set_running(task.running());
    info.set_policy(task.policy());
    info.set_started_epoch(task.started_epoch());
    info.set_end_epoch(task.end_epoch());
    // Sub-tasks of groups that are gone are left out, so the current index is counted again
    // in the list as sent (-1 when its own sub-task was left out).
    int32_t cur_idx = -1;
    for (int i = 0; i < task.sub_tasks_size(); ++i) {
        const luapi::CCSubTask& sub = task.sub_tasks(i);
        const LumraDriveGroup* group = find_group(groups, sub.dg_id());
        if (!group) continue;
        // The index is taken before the item is added. With sub-tasks for groups 0, 5 and 1, group
        // 5 gone and a stored index of 2, one item has been sent when group 1 is reached, so the
        // index sent is 1.
        if (i == task.cur_idx()) cur_idx = info.sub_tasks_size();
        luapi::ConsistencyCheckSubTask* item = info.add_sub_tasks();
        item->set_dg_id(sub.dg_id());
        item->set_dg_uuid(group->uuid);
        item->set_cur_pos(sub.cur_pos());
        item->set_end_pos(sub.end_pos());
        item->set_started_epoch(sub.started_epoch());
        item->set_end_epoch(sub.end_epoch());
        item->set_aborted(sub.aborted());
        item->set_nr_cc_errors(sub.nr_cc_errors());
    }
    // Without sub-tasks the loop had nothing to count, so the stored index is passed on as it is.
    info.set_cur_idx(task.sub_tasks_size() == 0 ? task.cur_idx() : cur_idx);
}

}  // namespace

// Records are appended and nothing is cleared, so a reply used twice would hold each object twice.
// The mutex is held to the end because the helpers follow plain pointers into the maps.
void LumraService::ManagedResources(luapi::ManagedResourcesInfo* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    // Before the GPU is set up, or after a failed start took it down, nothing runs.
    const int16_t running_dg_id = ipc ? ipc_load(ipc->rebuilding_dg_id) : int16_t{-1};
    // Drives come in the order of their GUIDs as text, not of their ids: "lumra.fake:10" precedes
    // "lumra.fake:2".
    for (const auto& [guid, drive] : pd_map) fill_drive(*drive, dg_map, hotspares, running_dg_id, reply->add_pds());
    for (const auto& [dg_id, group] : dg_map) fill_group(*group, ipc, cc_manager.get(), reply->add_dgs());
    // Virtual drives form one flat list, group by group; each record carries its group's id and
    // UUID to link it back.
    for (const auto& [dg_id, group] : dg_map)
        for (const auto& [vd_id, vd] : group->vds) fill_virtual_drive(*group, vd, reply->add_vds());
    // Both branches leave a task under key 0 and a setting message. Without a manager, merely
    // naming key 0 creates the default task, and asking for the mutable setting marks it as
    // present.
    if (cc_manager) {
        fill_checks(*cc_manager, dg_map, reply->mutable_cc_info());
    } else {
        (*reply->mutable_cc_info()->mutable_cur_tasks())[0];
        reply->mutable_cc_info()->mutable_setting();
    }
}

}  // namespace lumra
