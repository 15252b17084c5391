// PhysicalDriveReplace: a new device takes the place of a failed, offline or missing member of
// a drive group and is rebuilt there. The change is one save: until it reaches the file the
// old drive keeps its place, and a new drive that cannot be built or saved goes again.
#include <mutex>
#include <set>
#include <string>

#include "config_store.h"
#include "drive_admission.h"
#include "event_db.h"
#include "handler_frame.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/platform/boot_disk.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/driver_switch.h"
#include "lumraserver/platform/echoed_input.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/nvme_query.h"
#include "lumraserver/platform/nvme_subsystem.h"
#include "lumraserver/platform/scsi_query.h"
#include "lumraserver/platform/volumes.h"
#include "service.h"

namespace lumra {

namespace {

// Takes a request naming a member and a device through three stages, all under one lock: it
// resolves the device to an identifier, path and type, checks device and member, then swaps the
// drive in memory and saves. The identifier keys the live drive map, while the stored records are
// keyed by drive number, which passes from the old drive to the new one. Nothing is changed until
// the last check has passed, so early refusals just return. Later failures undo the record, the
// group and the maps to the extent they were already changed.
constexpr uint64_t kFakeDriveSectors = 0x80000000ull;
constexpr uint32_t kReplacementTimeoutMs = 20000;
constexpr int32_t kEventPdCreated = 10007;
constexpr int32_t kEventPdDeleted = 10008;

// For refusals worth a log line: the caller picks the level, and the log gets the same text as the
// client.
grpc::Status replace_error(grpc::StatusCode code, const std::string& text,
                           spdlog::level::level_enum level) {
    log()->log(level, "PDReplace: {}", text);
    return grpc::Status(code, text);
}

// Without a level nothing is logged. Used where the member or its group is simply not in a
// condition to be replaced.
grpc::Status replace_error(grpc::StatusCode code, const std::string& text) {
    return grpc::Status(code, text);
}

}  // namespace

// The order of the checks decides which refusal a caller sees when several apply: a busy device is
// reported even if the old number does not exist. The service mutex stays held through the device
// queries, the build and the save, so other holders of it wait that long.
grpc::Status LumraService::PhysicalDriveReplace(const luapi::PhysicalDriveReplaceRequest* request,
                                                luapi::PhysicalDriveReplaceReply*) {
    using grpc::StatusCode;
    const auto error = spdlog::level::err;
    // Only the end is trimmed, so a name sent as "nqn.a \r\n" matches "nqn.a", while a leading
    // blank stays and makes the lookup fail.
    const std::string new_dev = trim_trailing_blanks(request->new_dev());
    const int32_t old_pd_id = request->old_pd_id();
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    std::lock_guard<std::mutex> lock(service_mutex);
    // The gate above ran without the mutex, so the store may have gone by the time the lock is
    // held; it is tested again here.
    if (!config_store) return grpc::Status(StatusCode::UNAVAILABLE, kNotActivated);

    std::string guid;
    std::string path;
    uint32_t pd_type = 0;
    NVMeSubsystemList subsystems;
    // A path yields its identifier and type directly and leaves the subsystem list empty. An
    // identifier needs the list first, to be resolved to a path. Code further down therefore fills
    // the list itself where it needs one.
    if (has_device_namespace_prefix(new_dev)) {
        path = new_dev;
        int32_t kind = 0;
        if (lumra_os_get_disk_id(path, guid, kind) < 0)
            return replace_error(StatusCode::NOT_FOUND,
                                 "Not found device path " + echoed_input(path), error);
        pd_type = static_cast<uint32_t>(kind);
    } else {
        if (lumra_os_nvme_list_subsystems(subsystems) < 0)
            return replace_error(StatusCode::UNAVAILABLE, "Failed to scan nvme root", error);
        guid = new_dev;
        if (resolve_pd_device(guid, path, pd_type, &subsystems) < 0)
            return replace_error(StatusCode::NOT_FOUND,
                                 "Not found device guid " + echoed_input(new_dev), error);
    }
    const bool diskless = pd_type == kPdtFake || pd_type == kPdtNvmeFabricNs;
    // A controller is taken whole: a volume on any of its namespaces makes it busy, and every
    // check sees it by one name, however it was named.
    if (pd_type == kPdtNvmePci && subsystems.subsystems.empty())
        lumra_os_nvme_list_subsystems(subsystems);
    // From here on guid is the key for pd_map, the record and the unbind. For a controller named
    // by the path or identifier of its second namespace, it is now the controller's NQN.
    guid = drive_guid_of(guid, pd_type, subsystems);
    if (!diskless && any_disk_has_volume(disks_taken_with(guid, path, pd_type, subsystems)))
        return replace_error(StatusCode::FAILED_PRECONDITION,
                             "Device " + echoed_input(guid) + " is busy", spdlog::level::warn);

    std::string old_guid;
    const grpc::Status not_found(StatusCode::NOT_FOUND,
                                 "PD" + std::to_string(old_pd_id) + " not found");
    // A number without a record and a record without a live drive get the same answer.
    if (config_store->pd_guid(old_pd_id, old_guid) != 0) return not_found;
    auto old_entry = pd_map.find(old_guid);
    if (old_entry == pd_map.end()) return not_found;
    std::shared_ptr<LumraPhysicalDrive> old_drive = old_entry->second;
    log()->info("PD{}: Replace with {}", old_pd_id, echoed_input(new_dev));

    if (pd_type != old_drive->pd_type) {
        return replace_error(StatusCode::UNAVAILABLE,
                             "New device " + echoed_input(path) + " type " +
                                 pd_type_to_string(static_cast<int32_t>(pd_type)) +
                                 " not match PD" + std::to_string(old_pd_id) + " type " +
                                 pd_type_to_string(static_cast<int32_t>(old_drive->pd_type)),
                             error);
    }
    const int32_t dg_id = old_drive->dg_id;
    // A negative dg_id marks a drive that belongs to no group, so there is no position to hand
    // over and nothing to rebuild from.
    if (dg_id < 0) {
        return replace_error(
            StatusCode::FAILED_PRECONDITION,
            "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and "
            "\"create\" desired PD");
    }
    auto group_entry = dg_map.find(dg_id);
    if (group_entry == dg_map.end() ||
        !dg_state_active(static_cast<int32_t>(group_entry->second->state))) {
        return replace_error(
            StatusCode::FAILED_PRECONDITION,
            "DG" + std::to_string(dg_id) + " not active; Replacing PD of it does not make sense.");
    }
    const std::shared_ptr<LumraDriveGroup> group = group_entry->second;

    uint64_t sectors = 0;
    // Each type has its own source for the capacity; all end up in 512-byte sectors, to be
    // compared with what the group needs.
    switch (pd_type) {
        case kPdtNvmePci: {
            std::string nqn, model, serial, firmware, transport;
            uint64_t bytes = 0;
            NVMeCtrlLimits limits{};
            if (lumra_os_nvme_get_info(path, nqn, model, serial, firmware, bytes, transport,
                                       &limits) < 0)
                return replace_error(StatusCode::NOT_FOUND,
                                     "Failed to get info of " + echoed_input(path), error);
            if (const std::string why = check_nvme_limits(limits); !why.empty())
                return replace_error(StatusCode::FAILED_PRECONDITION,
                                     "New device " + echoed_input(new_dev) + " " + why, error);
            // The new drive inherits the old one's no-metadata flag, so that flag decides whether
            // space is set aside. With a 64 MiB area, a 320 MiB namespace leaves 256 MiB, or
            // 524288 sectors. A namespace no larger than the area counts as 0 instead of wrapping
            // round in the unsigned subtraction.
            const uint64_t metadata = (old_drive->flags & kPdfNoMetadata) ? 0 : kMetadataAreaBytes;
            sectors = bytes > metadata ? (bytes - metadata) / 512 : 0;
            break;
        }
        case kPdtNvmeFabric: {
            if (subsystems.subsystems.empty() && lumra_os_nvme_list_subsystems(subsystems) < 0)
                return replace_error(StatusCode::UNAVAILABLE, "Failed to scan nvme root", error);
            // The index leads from the identifier to a subsystem and a namespace number, and the
            // size is read from that namespace.
            auto ref = subsystems.wwid_index.find(guid);
            if (ref == subsystems.wwid_index.end())
                return replace_error(StatusCode::NOT_FOUND, "Failed to find " + echoed_input(path),
                                     error);
            const auto& ns = subsystems.subsystems.at(ref->second.nqn).namespaces;
            auto found = ns.find(ref->second.nsid);
            if (found == ns.end())
                return replace_error(StatusCode::NOT_FOUND, "Failed to find " + echoed_input(path),
                                     error);
            sectors = found->second.size / 512;
            break;
        }
        case kPdtScsi:
        case kPdtGenericBlk: {
            uint64_t bytes = 0;
            if (lumra_os_get_disk_size(path, bytes) < 0)
                return replace_error(StatusCode::NOT_FOUND,
                                     "Failed to get size of " + echoed_input(path), error);
            sectors = bytes / 512;
            break;
        }
        case kPdtFake:
            // A fake drive has no media to ask; 0x80000000 sectors of 512 bytes make 1 TiB.
            sectors = kFakeDriveSectors;
            break;
        default:
            return replace_error(
                StatusCode::FAILED_PRECONDITION,
                "Unknown new device type " + pd_type_to_string(static_cast<int32_t>(pd_type)),
                error);
    }
    const uint64_t required = group->member_sectors();
    // A drive of exactly the required size passes.
    if (sectors < required) {
        return replace_error(StatusCode::FAILED_PRECONDITION,
                             echoed_input(new_dev) + " is too small (" + std::to_string(sectors) +
                                 " < " + std::to_string(required) + ")",
                             error);
    }
    // Catches disks and fake drives, which can still be resolved while in use. A controller held
    // by the service has left the system's listing, so by its NQN it is already refused as not
    // found.
    if (pd_map.count(guid) != 0)
        return replace_error(StatusCode::ALREADY_EXISTS,
                             "New device " + echoed_input(new_dev) + " has already created", error);
    // An online or rebuilding member is refused; it has to be marked offline first.
    if (old_drive->state != kPdsFailed && old_drive->state != kPdsOffline &&
        old_drive->state != kPdsMissing) {
        return replace_error(
            StatusCode::FAILED_PRECONDITION,
            "PD" + std::to_string(old_pd_id) + " not in FAILED|OFFLINE|MISSING state");
    }
    // Last check before anything changes: the returns up to here have nothing to undo.
    if (holds_boot_disk(guid, pd_type, subsystems, lumra_os_get_boot_disk_ids()))
        return replace_error(StatusCode::FAILED_PRECONDITION,
                             "New device " + echoed_input(new_dev) + " is used by rootfs.", error);

    // The new drive under the old number, identity and settings; the old record stays aside
    // until the save.
    const luapi::PhysicalDriveConfig old_record = config_store->message().pd_map_v3().at(old_pd_id);
    // Clears whatever record the number has by now and puts the copy back. Only the store in
    // memory is touched, as the file still holds the old record.
    auto put_old_record_back = [&] {
        config_store->remove_pd_config(old_pd_id);
        (*config_store->message().mutable_pd_map_v3())[old_pd_id] = old_record;
    };
    // Just two settings carry over. Other flags stay behind, among them the offline mark that may
    // have made the old drive replaceable.
    uint32_t new_flags = old_drive->flags & kPdfNoMetadata;
    if (old_drive->dblfwd) new_flags |= kPdfDblfwd;
    // The number has to be free before it is given out again. The old uuid goes along with it, so
    // the drive keeps its identity under a new guid.
    config_store->remove_pd_config(old_pd_id);
    config_store->add_pd_config(guid, static_cast<luapi::PhysicalDriveType>(pd_type), new_flags,
                                old_pd_id, kReplacementTimeoutMs, 0, old_drive->uuid);
    luapi::PhysicalDriveConfig record = config_store->message().pd_map_v3().at(old_pd_id);
    // The key is set on a local copy, so the drive is built with it while the stored record is
    // left as it was.
    record.set_sed_key(config_store->get_sed_key(guid, 0));
    std::shared_ptr<LumraPhysicalDrive> new_drive = build_drive(record);
    // A drive that goes again before it joins: its controller back to the system.
    auto drop_new_drive = [&] {
        // The reference goes before the controller does. The group and pd_map must have let go of
        // the drive by then, or it would outlive its controller's unbind.
        new_drive.reset();
        if (pd_type == kPdtNvmePci) lumra_os_nvme_unbind(guid);
    };
    // A drive that was built but came up missing counts as a failure too. The old drive is still
    // in the group and in pd_map, so its record is all that needs restoring.
    if (!new_drive || new_drive->state == kPdsMissing) {
        put_old_record_back();
        drop_new_drive();
        return replace_error(StatusCode::FAILED_PRECONDITION,
                             "Failed to create PD with \"" + echoed_input(guid) + "\"", error);
    }
    config_store->update_pd_config(*new_drive);
    if (pd_type == kPdtNvmePci) config_store->update_pd_slot(*new_drive);

    // One save makes the change: a start before the file is replaced finds the old member in
    // its place, a start after it the new one, to be rebuilt.
    const uint32_t old_flags = old_drive->flags;
    // Kept for the undo after a failed save, which sets both values again once the old drive is
    // back in the group.
    const uint64_t old_rebuild_pos = old_drive->rebuild_pos;
    if (group->replace_member(old_drive, new_drive) != 0) {
        put_old_record_back();
        drop_new_drive();
        const std::string text =
            "Failed to remove PD" + std::to_string(old_pd_id) + " from DG" + std::to_string(dg_id);
        log()->error("DGReplace: {}", text);
        return grpc::Status(StatusCode::NOT_FOUND, text);
    }
    // This calls the drive's own reset through the pointer; new_drive still owns the drive
    // afterwards, unlike in drop_new_drive.
    new_drive->reset();
    pd_map.erase(old_guid);
    pd_map[guid] = new_drive;
    // The record is written a second time because the drive has joined the group since the first.
    // The group's record must name the new guid at the old position in the same save.
    config_store->update_pd_config(*new_drive);
    config_store->update_dg_config(*group);
    // Named a member by the file before its first copy could arrive, the new drive would come
    // up with a blank metadata area, which a start takes for a member that lost its metadata:
    // it gets its copy first.
    if (!save_config({{guid, new_drive}})) {
        // The file still has the old member: the service keeps it too.
        group->replace_member(new_drive, old_drive);
        // Flags and position are restored after the swap back, which might alter them, and before
        // the state is worked out again. A member that was offline is offline again.
        old_drive->flags = old_flags;
        old_drive->rebuild_pos = old_rebuild_pos;
        old_drive->update_state(0);
        pd_map.erase(guid);
        pd_map[old_guid] = old_drive;
        put_old_record_back();
        // The group's record is taken from its members, so it is refreshed only once the old drive
        // is among them again.
        config_store->update_dg_config(*group);
        drop_new_drive();
        return replace_error(
            StatusCode::INTERNAL,
            "PD" + std::to_string(old_pd_id) + " not replaced: failed to save the configuration",
            error);
    }
    notify_all_kinds();
    // Clients see a deletion and a creation under one number, and only after the save has
    // succeeded.
    record_event(kEventPdDeleted, {{"pd_id", std::to_string(old_pd_id)}});
    record_event(kEventPdCreated, {{"pd_id", std::to_string(old_pd_id)}});
    // The drive is queued before the kick, so the thread finds it when it wakes.
    pds_to_prepare.push_back(new_drive);
    kick_gpu_thread(false);
    // The old drive leaves once the file no longer names it: its metadata wiped, its
    // controller given back.
    old_drive->wipe_metadata();
    // Wiping needs the drive, so the reference is dropped after it and before the controller is
    // unbound.
    old_drive.reset();
    lumra_os_nvme_unbind(old_guid);
    log()->info("PD{}: Replace with {} successfully", old_pd_id, echoed_input(new_dev));
    // Success means that the swap is saved; the rebuild goes on in the background, and the group
    // is not yet optimal.
    return grpc::Status::OK;
}

}  // namespace lumra
