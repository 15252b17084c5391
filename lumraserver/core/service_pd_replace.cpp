// PhysicalDriveReplace: a new device takes the place of a failed, offline or missing member of
// a drive group and is rebuilt there. The old drive leaves the group and the configuration
// first; when the new drive cannot be created the old one is put back at its position.
#include <mutex>
#include <set>
#include <string>

#include "config_store.h"
#include "drive_admission.h"
#include "handler_frame.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/platform/boot_disk.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/echoed_input.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/nvme_query.h"
#include "lumraserver/platform/nvme_subsystem.h"
#include "lumraserver/platform/scsi_query.h"
#include "lumraserver/platform/volumes.h"
#include "service.h"

namespace lumra {

namespace {

constexpr uint64_t kFakeDriveSectors = 0x80000000ull;

grpc::Status replace_error(grpc::StatusCode code, const std::string& text,
                           spdlog::level::level_enum level) {
    log()->log(level, "PDReplace: {}", text);
    return grpc::Status(code, text);
}

grpc::Status replace_error(grpc::StatusCode code, const std::string& text) {
    return grpc::Status(code, text);
}

}  // namespace

grpc::Status LumraService::PhysicalDriveReplace(const luapi::PhysicalDriveReplaceRequest* request,
                                                luapi::PhysicalDriveReplaceReply*) {
    using grpc::StatusCode;
    const auto error = spdlog::level::err;
    const std::string new_dev = trim_trailing_blanks(request->new_dev());
    const int32_t old_pd_id = request->old_pd_id();
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    std::lock_guard<std::mutex> lock(service_mutex);
    if (!config_store) return grpc::Status(StatusCode::UNAVAILABLE, kNotActivated);

    std::string guid;
    std::string path;
    uint32_t pd_type = 0;
    NVMeSubsystemList subsystems;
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
    guid = drive_guid_of(guid, pd_type, subsystems);
    if (!diskless && any_disk_has_volume(disks_taken_with(guid, path, pd_type, subsystems)))
        return replace_error(StatusCode::FAILED_PRECONDITION,
                             "Device " + echoed_input(guid) + " is busy", spdlog::level::warn);

    std::string old_guid;
    const grpc::Status not_found(StatusCode::NOT_FOUND,
                                 "PD" + std::to_string(old_pd_id) + " not found");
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
            const uint64_t metadata = (old_drive->flags & kPdfNoMetadata) ? 0 : kMetadataAreaBytes;
            sectors = bytes > metadata ? (bytes - metadata) / 512 : 0;
            break;
        }
        case kPdtNvmeFabric: {
            if (subsystems.subsystems.empty() && lumra_os_nvme_list_subsystems(subsystems) < 0)
                return replace_error(StatusCode::UNAVAILABLE, "Failed to scan nvme root", error);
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
            sectors = kFakeDriveSectors;
            break;
        default:
            return replace_error(
                StatusCode::FAILED_PRECONDITION,
                "Unknown new device type " + pd_type_to_string(static_cast<int32_t>(pd_type)),
                error);
    }
    const uint64_t required = group->member_sectors();
    if (sectors < required) {
        return replace_error(StatusCode::FAILED_PRECONDITION,
                             echoed_input(new_dev) + " is too small (" + std::to_string(sectors) +
                                 " < " + std::to_string(required) + ")",
                             error);
    }
    if (pd_map.count(guid) != 0)
        return replace_error(StatusCode::ALREADY_EXISTS,
                             "New device " + echoed_input(new_dev) + " has already created", error);
    if (old_drive->state != kPdsFailed && old_drive->state != kPdsOffline &&
        old_drive->state != kPdsMissing) {
        return replace_error(
            StatusCode::FAILED_PRECONDITION,
            "PD" + std::to_string(old_pd_id) + " not in FAILED|OFFLINE|MISSING state");
    }
    if (holds_boot_disk(guid, pd_type, subsystems, lumra_os_get_boot_disk_ids()))
        return replace_error(StatusCode::FAILED_PRECONDITION,
                             "New device " + echoed_input(new_dev) + " is used by rootfs.", error);

    const int position = group->remove_member(old_drive);
    if (position < 0) {
        const std::string text =
            "Failed to remove PD" + std::to_string(old_pd_id) + " from DG" + std::to_string(dg_id);
        log()->error("DGReplace: {}", text);
        return grpc::Status(StatusCode::NOT_FOUND, text);
    }
    const uint32_t old_flags = old_drive->flags;
    const uint32_t old_type = old_drive->pd_type;
    const bool old_dblfwd = old_drive->dblfwd;
    const uint32_t old_timeout = old_drive->timeout_ms;
    const uint64_t old_restricted = old_drive->restricted_nr_sects;
    const uint64_t old_uuid = old_drive->uuid;
    old_drive.reset();

    // The old drive leaves; a refused delete also fails the replace, so that two drives never
    // share one pd_id.
    {
        luapi::PhysicalDriveDeleteParameter parameter;
        parameter.add_pd_ids(static_cast<uint32_t>(old_pd_id));
        parameter.set_replace(true);
        luapi::PhysicalDriveDeleteReply deleted;
        grpc::Status status = PhysicalDriveDelete(&parameter, &deleted);
        if (status.ok() && deleted.failed_pds_size() > 0) {
            status = grpc::Status(static_cast<StatusCode>(deleted.failed_pds(0).code()),
                                  deleted.failed_pds(0).error_message());
        }
        if (!status.ok()) {
            log()->error("PDReplace: Failed to delete PD{}", old_pd_id);
            // A delete whose save failed kept the drive, as the file has it: it goes back to
            // its position in the group.
            auto kept = pd_map.find(old_guid);
            if (kept != pd_map.end()) {
                const std::shared_ptr<LumraPhysicalDrive> member = kept->second;
                group->insert_member(member, static_cast<size_t>(position));
                config_store->update_pd_config(*member);
                config_store->update_dg_config(*group);
                save_and_notify();
                pds_to_prepare.push_back(member);
                kick_gpu_thread(false);
            }
            return status;
        }
    }

    grpc::Status failure;
    {
        luapi::PhysicalDriveCreateParameter parameter;
        parameter.add_nvme_devs(guid);
        parameter.set_replace(true);
        parameter.add_pd_ids(old_pd_id);
        parameter.set_uuid(old_uuid);
        parameter.set_door_bell_forward(old_dblfwd);
        parameter.set_no_metadata((old_flags & kPdfNoMetadata) != 0);
        luapi::PhysicalDriveCreateReply created;
        const grpc::Status status = PhysicalDriveCreate(&parameter, &created);
        if (!status.ok() || created.pds_size() == 0) {
            log()->error("PDReplace: Unexpected error to create PD with new device {}",
                         echoed_input(new_dev));
            failure = status.ok()
                          ? grpc::Status(StatusCode::UNKNOWN, "Unexpected error to create PD")
                          : status;
        } else if (created.pds(0).code() != 0) {
            log()->error("PDReplace: Failed to create PD with new device {}",
                         echoed_input(new_dev));
            failure = grpc::Status(static_cast<StatusCode>(created.pds(0).code()),
                                   created.pds(0).error_message());
        } else if (pd_map.count(guid) == 0) {
            failure =
                replace_error(StatusCode::UNKNOWN,
                              "Cannot find new created PD" + std::to_string(old_pd_id), error);
        }
    }
    if (failure.ok()) {
        std::shared_ptr<LumraPhysicalDrive> new_drive = pd_map.at(guid);
        group->insert_member(new_drive, static_cast<size_t>(position));
        pds_to_prepare.push_back(new_drive);
        kick_gpu_thread(false);
        config_store->update_dg_config(*group);
        config_store->update_pd_config(*new_drive);
        save_and_notify();
        log()->info("PD{}: Replace with {} successfully", old_pd_id, echoed_input(new_dev));
        return grpc::Status::OK;
    }

    // Recovery: the old drive back at its position.
    log()->error("PDReplace: Replace failed, trying to recover previous PD {}", old_guid);
    config_store->add_pd_config(old_guid, static_cast<luapi::PhysicalDriveType>(old_type),
                                old_flags, old_pd_id, old_timeout, old_restricted, old_uuid);
    luapi::PhysicalDriveConfig record = config_store->message().pd_map_v3().at(old_pd_id);
    record.set_sed_key(config_store->get_sed_key(old_guid, 0));
    std::shared_ptr<LumraPhysicalDrive> restored = build_drive(record);
    if (!restored) {
        // The record stays so that a later start or replace can still find the member.
        log()->error("PDReplace: Failed to rebuild previous PD{}", old_pd_id);
        save_and_notify();
        return failure;
    }
    pd_map[old_guid] = restored;
    group->insert_member(restored, static_cast<size_t>(position));
    if (old_type == kPdtNvmePci &&
        lumra_os_set_pd_dg_id(kernel_handle, old_guid, static_cast<uint32_t>(dg_id)) < 0) {
        log()->warn(
            "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since "
            "we don't use "
            "this PD any more");
    }
    config_store->update_pd_config(*restored);
    config_store->update_dg_config(*group);
    save_and_notify();
    // The restored member needs its doorbells and queues and a launch slot that holds it.
    pds_to_prepare.push_back(restored);
    kick_gpu_thread(false);
    return failure;
}

}  // namespace lumra
