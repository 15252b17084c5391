// The physical-drive handlers: turning devices into drives of the service.
#include <cstdint>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config_store.h"
#include "drive_admission.h"
#include "event_db.h"
#include "handler_frame.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/ipc_access.h"
#include "lumraserver/platform/boot_disk.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/driver_switch.h"
#include "lumraserver/platform/echoed_input.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/nvme_query.h"
#include "lumraserver/platform/nvme_subsystem.h"
#include "lumraserver/platform/volumes.h"
#include "resource_update_notifier.h"
#include "service.h"
#include "task_group.h"

namespace lumra {

namespace {

// 20 seconds, written into the configuration record of each device PhysicalDriveCreate accepts.
constexpr uint32_t kDefaultDriveTimeoutMs = 20000;
constexpr int32_t kEventPdCreated = 10007;

// One accepted device becomes a drive: built outside the create mutex (slow controllers come
// up in parallel), then entered into the drive map, saved and announced under it. A drive that
// cannot be built, or comes up missing, leaves the configuration again.
int create_pd_task(LumraService& service, int32_t pd_id, const std::string& guid,
                   std::mutex& create_mutex, luapi::PhysicalDriveCreateResult* result) {
    // A private copy, so that the drive can be built without the lock while other tasks of the
    // call change the same store.
    luapi::PhysicalDriveConfig record;
    {
        std::lock_guard<std::mutex> lock(create_mutex);
        // The lookup needs the record to exist already: PhysicalDriveCreate enters it before it
        // queues this task.
        record = service.config_store->message().pd_map_v3().at(pd_id);
        // The key goes into the local copy only; this line leaves the stored record as it is.
        record.set_sed_key(service.config_store->get_sed_key(guid, 0));
    }
    auto drive = service.build_drive(record);

    std::lock_guard<std::mutex> lock(create_mutex);
    // Two outcomes count as failure here: no drive object at all, and an object whose state is
    // missing. Both take the path at the end, where the record is removed again.
    if (drive && drive->state != kPdsMissing) {
        service.config_store->update_pd_config(*drive);
        if (drive->pd_type == kPdtNvmePci) service.config_store->update_pd_slot(*drive);
        // The drive is entered before the save, so a failed save has to take it out of the map and
        // the store again, as the branch below does.
        service.pd_map[guid] = drive;
        if (!service.save_config()) {
            // A start would not know the drive: it goes as it came, its controller back to
            // the system.
            const std::string text =
                "PD" + std::to_string(pd_id) + " not created: failed to save the configuration";
            log()->error("PDCreate: {}", text);
            service.pd_map.erase(guid);
            service.config_store->remove_pd_config(pd_id);
            // The type is read now because drive is empty after the reset. Erasing the map entry
            // and resetting drive give up both references taken in this function before the
            // controller is unbound.
            const uint32_t pd_type = drive->pd_type;
            drive.reset();
            if (pd_type == kPdtNvmePci) lumra_os_nvme_unbind(guid);
            result->set_code(grpc::StatusCode::INTERNAL);
            result->set_error_message(text);
            // Failures return 0 as well: the outcome travels in the result entry, and the task's
            // own return value carries none of it.
            return 0;
        }
        // Announced only after the save went through, so listeners and the event log don't hear of
        // a drive that was rolled back.
        service.notify_all_kinds();
        service.record_event(kEventPdCreated, {{"pd_id", std::to_string(pd_id)}});
        result->set_code(0);
        result->set_pd_id(pd_id);
        result->set_pd_uuid(record.uuid());
        return 0;
    }
    const std::string text = "Failed to create PD with \"" + guid + "\"";
    log()->warn("PDCreate: {}", text);
    result->set_code(grpc::StatusCode::FAILED_PRECONDITION);
    result->set_error_message(text);
    // Frees the number entered for this device. The pd_id in the result stays at the -1 it was
    // given at the start.
    service.config_store->remove_pd_config(pd_id);
    // Another drive of the same call may have saved the record already: the saved
    // configuration must not bring back a drive the caller is told has failed.
    service.save_config();
    return 0;
}

// Drive kinds without a Windows disk of their own, which no volume can occupy.
bool has_no_disk(uint32_t pd_type) { return pd_type == kPdtFake || pd_type == kPdtNvmeFabricNs; }

}  // namespace

grpc::Status LumraService::PhysicalDriveCreate(const luapi::PhysicalDriveCreateParameter* request,
                                               luapi::PhysicalDriveCreateReply* reply) {
    // The replace handler holds the service mutex already.
    std::unique_lock<std::mutex> service_lock(service_mutex, std::defer_lock);
    // std::mutex is not recursive, so locking it again on the replace path would be undefined
    // behaviour. The deferred lock object still releases it on every return of the ordinary path.
    if (!request->replace()) service_lock.lock();

    const std::set<std::string> boot_ids = lumra_os_get_boot_disk_ids();
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    if (!config_store) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivated);

    // A failed listing leaves it empty: NVMe identifiers then do not resolve.
    NVMeSubsystemList subsystems;
    lumra_os_nvme_list_subsystems(subsystems);

    // Identifiers met in this call, which catches one device given twice, even once by path and
    // once by identifier.
    std::set<std::string> seen;
    // Serialises the tasks of this call among themselves while this thread waits for them. It is
    // declared before the task group, so it is destroyed after it; the jobs hold a reference to
    // it.
    std::mutex create_mutex;
    std::vector<TaskGroup::Job> jobs;
    TaskGroup tasks;
    for (int i = 0; i < request->nvme_devs_size(); ++i) {
        const std::string text = trim_trailing_blanks(request->nvme_devs(i));
        // One entry per requested device, in request order, refused ones included, so the caller
        // can match them by index. The pointer remains good while more entries are added, since a
        // repeated message field keeps its elements in place, and the jobs rely on that.
        luapi::PhysicalDriveCreateResult* result = reply->add_pds();
        result->set_pd_id(-1);
        result->set_reqname(text);
        // Fills in the refusal but doesn't leave the loop: each use has to be followed by
        // continue, or the device would go on to be created.
        auto refuse = [result](grpc::StatusCode code, const std::string& why) {
            log()->warn("PDCreate: {}", why);
            result->set_code(code);
            result->set_error_message(why);
        };

        std::string guid;
        std::string path;
        uint32_t pd_type = 0;
        // A device can be named by path or by identifier. Either branch ends with guid, path and
        // pd_type all known, which the checks below depend on.
        if (has_device_namespace_prefix(text)) {
            path = text;
            int32_t kind = 0;
            if (lumra_os_get_disk_id(path, guid, kind) < 0) {
                refuse(grpc::StatusCode::NOT_FOUND, "Invalid device path " + echoed_input(text));
                continue;
            }
            pd_type = static_cast<uint32_t>(kind);
        } else {
            guid = text;
            if (resolve_pd_device(guid, path, pd_type, &subsystems) < 0) {
                refuse(grpc::StatusCode::NOT_FOUND, "Invalid GUID " + echoed_input(text));
                continue;
            }
        }
        // The checks below and the drive see the controller by one name, however it was named.
        guid = drive_guid_of(guid, pd_type, subsystems);
        // Reports the settled identifier, which can differ from the requested text kept in
        // reqname. Entries refused before this point carry no guid.
        result->set_guid(guid);

        // Inserted before the remaining checks, so a second mention is called a duplicate even
        // when the first was refused for another reason. With A, B, A the third entry is refused
        // and the first two go on.
        if (!seen.insert(guid).second) {
            refuse(grpc::StatusCode::FAILED_PRECONDITION,
                   "Device " + echoed_input(guid) + " is being created (duplicated operation).");
            continue;
        }
        // Applies to a replacement too, unlike the volume check below, which is skipped when the
        // replace flag is set.
        if (holds_boot_disk(guid, pd_type, subsystems, boot_ids)) {
            refuse(grpc::StatusCode::FAILED_PRECONDITION,
                   "Device " + echoed_input(guid) + " is used by rootfs.");
            continue;
        }
        // A controller is taken whole: a volume on any of its namespaces makes it busy.
        if (!request->replace() && !has_no_disk(pd_type) &&
            any_disk_has_volume(disks_taken_with(guid, path, pd_type, subsystems))) {
            refuse(grpc::StatusCode::FAILED_PRECONDITION,
                   "Device " + echoed_input(guid) + " is busy");
            continue;
        }
        uint32_t timeout_ms = 0;
        // Only PCI Express controllers are held to the limits. The call hands back several
        // details, of which just the limits are used here.
        if (pd_type == kPdtNvmePci) {
            std::string nqn, model, serial, firmware, transport;
            uint64_t size = 0;
            NVMeCtrlLimits limits{};
            if (lumra_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport,
                                       &limits) < 0) {
                refuse(grpc::StatusCode::FAILED_PRECONDITION,
                       "Can not get device info for " + echoed_input(path));
                continue;
            }
            // An empty text means the limits are acceptable; otherwise it is the reason and
            // becomes the end of the message.
            if (const std::string why = check_nvme_limits(limits); !why.empty()) {
                refuse(grpc::StatusCode::FAILED_PRECONDITION,
                       "nvme " + echoed_input(path) + " " + why);
                continue;
            }
        }

        std::unique_lock<std::mutex> create_lock(create_mutex);
        // Finds drives that existed before this call. Those of this call are entered by their
        // tasks, which start after the loop, so duplicates within the request are caught by the
        // seen set instead.
        if (pd_map.count(guid) != 0) {
            create_lock.unlock();
            refuse(grpc::StatusCode::ALREADY_EXISTS,
                   "Device " + echoed_input(guid) + " has already been created");
            continue;
        }
        if (timeout_ms == 0) timeout_ms = kDefaultDriveTimeoutMs;
        uint32_t flags = 0;
        if (request->door_bell_forward()) flags |= kPdfDblfwd;
        if (request->no_metadata()) flags |= kPdfNoMetadata;
        // The list of wanted numbers may be shorter than the device list: with three devices and
        // the single number 4, the devices ask for 4, -1 and -1.
        const int32_t wanted = i < request->pd_ids_size() ? request->pd_ids(i) : -1;
        // Enters the record and yields the drive's number, negative on failure. The shift turns
        // the size into units of 512 and drops the remainder: 1000000 becomes 1953.
        const int32_t pd_id = config_store->add_pd_config(
            guid, static_cast<luapi::PhysicalDriveType>(pd_type), flags, wanted, timeout_ms,
            request->restricted_size() >> 9, request->uuid());
        create_lock.unlock();
        if (pd_id < 0) {
            refuse(grpc::StatusCode::RESOURCE_EXHAUSTED,
                   "Exceed max PD number: " + std::to_string(kMaxPhysicalDrives));
            continue;
        }
        // Only queued here. The number, identifier and result pointer are copied because they
        // belong to this turn of the loop, while the mutex is shared by reference and outlives the
        // jobs.
        jobs.push_back([this, pd_id, guid, &create_mutex, result] {
            return create_pd_task(*this, pd_id, guid, create_mutex, result);
        });
    }
    // The drives come up only once every record of the call is entered: the first drive up
    // saves them all, so a crash meanwhile finds every accepted device in the saved copy.
    const LongWaitScope bring_up(*this);
    for (auto& job : jobs) tasks.add(std::move(job));
    // Must finish before the return: the jobs use the mutex on this stack frame and write into the
    // reply. The service mutex stays held meanwhile. The call itself then returns OK even if every
    // device was refused, so callers have to look at each result's code.
    tasks.wait_all();  // the tasks report into their results
    return grpc::Status::OK;
}

}  // namespace lumra

namespace lumra {

namespace {

// Reads eight bytes, least significant first, whatever the byte order of the host. Going from the
// last byte down, each step moves the value up by 8 bits: 34 12 followed by six zero bytes gives
// 0x1234.
uint64_t le_u64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// Reads eight bytes and keeps the first four, so the buffer must reach four bytes beyond the
// field.
uint32_t le_u32(const uint8_t* bytes) { return static_cast<uint32_t>(le_u64(bytes) & 0xFFFFFFFFu); }

// The groups a spare serves, in ascending order, "global" for any group; empty for no spare.
std::string spare_text(const HotspareManager& spares, const std::string& guid) {
    std::set<int32_t> dg_ids;
    // Any non-zero result is taken as "not a spare" and gives the empty text.
    if (spares.get_spare_dgs(guid, dg_ids) != 0) return {};
    std::string text;
    for (int32_t dg_id : dg_ids) {
        // The separator goes before every entry but the first: groups 3 and 12 give "3, 12", in
        // numeric order because the set holds integers.
        if (!text.empty()) text += ", ";
        text += dg_id == HotspareManager::kAnyGroup ? std::string("global") : std::to_string(dg_id);
    }
    return text;
}

// The fields a list row and a describe reply share.
template <class Info>
void fill_drive_info(const LumraService& service, const LumraPhysicalDrive& drive, Info& info) {
    // A template because the list row and the describe reply are separate message types with
    // equally named setters; a field added here must exist in both.
    info.set_uuid(drive.uuid);
    info.set_slot_id(drive.slot_id);
    info.set_pd_id(drive.pd_id);
    info.set_dg_id(drive.dg_id);
    info.set_guid(drive.guid);
    info.set_model(drive.model);
    info.set_serial(drive.serial);
    info.set_devpath(drive.devpath);
    info.set_sector_num(drive.nr_sects);
    info.set_state(static_cast<luapi::PhysicalDriveState>(drive.state));
    info.set_is_locating((drive.flags & kPdfLocating) != 0);
    info.set_rebuild_cur_pos(drive.rebuild_pos);
    // This is the group the service is working on at the moment, not a property of the drive, so
    // it can differ from the drive's own dg_id. It is -1 while there is no shared block to read.
    info.set_rebuilding_dg_id(service.ipc ? ipc_load(service.ipc->rebuilding_dg_id) : -1);
    // A free drive has a negative dg_id, finds no group here and takes the else branch.
    auto group = service.dg_map.find(drive.dg_id);
    if (group != service.dg_map.end()) {
        info.set_dg_state(static_cast<luapi::DriveGroupState>(group->second->state));
        info.set_rebuild_end_pos(group->second->member_sectors());
    } else {
        info.set_dg_state(static_cast<luapi::DriveGroupState>(0));
        // Without a group there is no end to report, so all 64 bits are set. Anyone working out
        // progress from position and end has to test for this value first.
        info.set_rebuild_end_pos(~uint64_t{0});
    }
    info.set_numa_node(drive.numa_node());
    info.set_hotspare(spare_text(service.hotspares, drive.guid));
}

void fill_smart_log(const SmartSnapshot& smart, luapi::NVMeSMARTLog& out) {
    const uint8_t* log = smart.log.data();
    out.set_critical_warning(log[0]);
    // Taken from the snapshot's own field rather than decoded from log bytes 1 and 2, and cut to
    // 16 bits.
    out.set_temperature(static_cast<uint16_t>(smart.temperature));
    out.set_available_spare(log[3]);
    out.set_spare_thresh(log[4]);
    out.set_percent_used(log[5]);
    out.set_endurance_group_critical_warning_summary(log[6]);
    // The 128-bit counters from byte 32 on, 16 bytes each: the low and the high 64 bits.
    auto low = [log](int i) { return le_u64(log + 32 + 16 * i); };
    // For i = 3 the low half starts at byte 80 and the high half at byte 88, so the pair covers
    // bytes 80 to 95.
    auto high = [log](int i) { return le_u64(log + 40 + 16 * i); };
    // The index is the counter's place in the log, so these pairs can't be renumbered freely. Ten
    // counters, 0 to 9, end at byte 191, just before the 32-bit fields.
    out.set_data_units_read_low(low(0));
    out.set_data_units_read_high(high(0));
    out.set_data_units_written_low(low(1));
    out.set_data_units_written_high(high(1));
    out.set_host_reads_low(low(2));
    out.set_host_reads_high(high(2));
    out.set_host_writes_low(low(3));
    out.set_host_writes_high(high(3));
    out.set_controller_busy_time_low(low(4));
    out.set_controller_busy_time_high(high(4));
    out.set_power_cycles_low(low(5));
    out.set_power_cycles_high(high(5));
    out.set_power_on_hours_low(low(6));
    out.set_power_on_hours_high(high(6));
    out.set_unsafe_shutdown_low(low(7));
    out.set_unsafe_shutdown_high(high(7));
    out.set_media_errors_low(low(8));
    out.set_media_errors_high(high(8));
    out.set_number_of_error_log_entries_low(low(9));
    out.set_number_of_error_log_entries_high(high(9));
    out.set_warning_composite_temperature_time(le_u32(log + 192));
    out.set_critical_composite_temperature_time(le_u32(log + 196));
    // Bytes 200 to 215 are passed over and not reported. The last read below, at 228, touches
    // bytes up to 235, so the log buffer must hold at least 236.
    out.set_thermal_temperature_1_transition_count(le_u32(log + 216));
    out.set_thermal_temperature_2_transition_count(le_u32(log + 220));
    out.set_thermal_temperature_1_total_time(le_u32(log + 224));
    out.set_thermal_temperature_2_total_time(le_u32(log + 228));
}

}  // namespace

grpc::Status LumraService::PhysicalDriveListID(const luapi::PhysicalDriveListIDRequest* request,
                                               luapi::PhysicalDriveListIDReply* reply) {
    // Gives read_call two ways to answer, one from the live service state and one from a
    // ServiceReadView. A change in what is listed has to be made in both, or the answer would
    // depend on which one ran.
    return read_call([&] { return list_drive_ids(request, reply); },
                     [&](const ServiceReadView& view) { return view.list_drive_ids(reply); });
}

grpc::Status LumraService::list_drive_ids(const luapi::PhysicalDriveListIDRequest*,
                                          luapi::PhysicalDriveListIDReply* reply) {
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    // The numbers come in the order of pd_map, which is keyed by identifier, so they are not
    // necessarily ascending.
    for (const auto& [guid, drive] : pd_map) reply->add_pd_ids(static_cast<uint32_t>(drive->pd_id));
    return grpc::Status::OK;
}

grpc::Status LumraService::PhysicalDriveList(const luapi::PhysicalDriveListRequest* request,
                                             luapi::PhysicalDriveListReply* reply) {
    return read_call(
        [&] { return list_drives(request, reply); },
        [&](const ServiceReadView& view) { return view.list_drives(*request, reply); });
}

grpc::Status LumraService::list_drives(const luapi::PhysicalDriveListRequest* request,
                                       luapi::PhysicalDriveListReply* reply) {
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    // The group number matters only when neither all nor free is set. An unknown group is then an
    // error, which tells it apart from a known group without drives.
    if (!request->all() && !request->free() && dg_map.count(request->dg_id()) == 0)
        return grpc::Status(grpc::StatusCode::NOT_FOUND,
                            "DG" + std::to_string(request->dg_id()) + " not found");
    for (const auto& [guid, drive] : pd_map) {
        const bool listed = request->all() || (request->free() && drive->dg_id < 0) ||
                            drive->dg_id == request->dg_id();
        if (listed) fill_drive_info(*this, *drive, *reply->add_physical_drives());
    }
    return grpc::Status::OK;
}

grpc::Status LumraService::PhysicalDriveDescribe(const luapi::PhysicalDriveDescribeRequest* request,
                                                 luapi::PhysicalDriveDescribeReply* reply) {
    return read_call(
        [&] { return describe_drive(request, reply); },
        [&](const ServiceReadView& view) { return view.describe_drive(*request, reply); });
}

grpc::Status LumraService::describe_drive(const luapi::PhysicalDriveDescribeRequest* request,
                                          luapi::PhysicalDriveDescribeReply* reply) {
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    // Built once because both lookups below end in the same answer: a number without a record, and
    // a record whose drive is not in the map.
    const grpc::Status not_found(grpc::StatusCode::NOT_FOUND,
                                 "PD" + std::to_string(request->pd_id()) + " not found");
    std::string guid;
    // The map is keyed by identifier, so the number is first translated through the configuration
    // store. The null test comes first because the store may not exist.
    if (!config_store || config_store->pd_guid(request->pd_id(), guid) != 0) return not_found;
    auto found = pd_map.find(guid);
    if (found == pd_map.end()) return not_found;
    // The detail message is created only now, so a refused request leaves the reply without one.
    luapi::PhysicalDriveDetailInfo& detail = *reply->mutable_physical_drive_detail();
    fill_drive_info(*this, *found->second, detail);
    // Decodes the snapshot kept with the drive object; list rows go without this part.
    fill_smart_log(found->second->smart, *detail.mutable_smart_log());
    return grpc::Status::OK;
}

}  // namespace lumra
