// PhysicalDriveDelete: free drives leave the service. The configuration without them reaches
// the file first; only then are their metadata areas wiped and their controllers given back,
// so that no crash and no failed save leaves a configuration naming a drive whose metadata is
// gone. A save that does not reach the file puts every drive of the call back as the file has
// it.
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config_store.h"
#include "event_db.h"
#include "handler_frame.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/platform/driver_switch.h"
#include "lumraserver/platform/logger.h"
#include "service.h"
#include "task_group.h"

namespace lumra {

namespace {

constexpr int32_t kEventPdDeleted = 10008;

// A drive taken out of the service's maps by the call, with what puts it back.
struct TakenDrive {
    uint32_t pd_id = 0;
    std::shared_ptr<LumraPhysicalDrive> drive;
    luapi::PhysicalDriveConfig record;
    std::set<int32_t> spare_dgs;  // empty for a drive that was no spare
};

// The teardown of one deleted drive once the file no longer names it: its metadata wiped (on
// the media when the wipe returns), the object released (its destructor stops its threads and
// driver resources), an NVMe controller given back to the system. Failures are logged where
// they arise; the drive is gone from the configuration either way.
int delete_pd_task(std::shared_ptr<LumraPhysicalDrive> drive) {
    const std::string guid = drive->guid;
    drive->wipe_metadata();
    drive.reset();
    lumra_os_nvme_unbind(guid);  // logs only when no controller has that NQN
    return 0;
}

}  // namespace

grpc::Status LumraService::PhysicalDriveDelete(const luapi::PhysicalDriveDeleteParameter* request,
                                               luapi::PhysicalDriveDeleteReply* reply) {
    // The replace handler holds the service mutex already.
    std::unique_lock<std::mutex> service_lock(service_mutex, std::defer_lock);
    if (!request->replace()) service_lock.lock();
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    if (!config_store) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivated);

    auto refuse = [reply](uint32_t pd_id, grpc::StatusCode code, const std::string& why) {
        log()->warn("DeletePD: {}", why);
        luapi::FailedIDStatus& failed = *reply->add_failed_pds();
        failed.set_id(pd_id);
        failed.set_code(static_cast<uint32_t>(code));
        failed.set_error_message(why);
    };
    std::vector<TakenDrive> taken;
    for (const uint32_t pd_id : request->pd_ids()) {
        const std::string name = "PD" + std::to_string(pd_id);
        std::string guid;
        if (pd_id > static_cast<uint32_t>(INT32_MAX) ||
            config_store->pd_guid(static_cast<int32_t>(pd_id), guid) != 0) {
            refuse(pd_id, grpc::StatusCode::NOT_FOUND, name + " not in lumra config");
            continue;
        }
        auto found = pd_map.find(guid);
        if (found == pd_map.end()) {
            refuse(pd_id, grpc::StatusCode::NOT_FOUND, name + " not in physical_drives");
            continue;
        }
        if (found->second->flags & kPdfUsed) {
            refuse(pd_id, grpc::StatusCode::FAILED_PRECONDITION,
                   name + " is still used by DG" + std::to_string(found->second->dg_id));
            continue;
        }
        TakenDrive drive;
        drive.pd_id = pd_id;
        drive.drive = found->second;
        drive.record = config_store->message().pd_map_v3().at(static_cast<int32_t>(pd_id));
        hotspares.get_spare_dgs(guid, drive.spare_dgs);  // stays empty for no spare
        hotspares.remove_spare(guid);
        config_store->remove_pd_config(static_cast<int32_t>(pd_id));
        pd_map.erase(found);
        hotspares.save();
        taken.push_back(std::move(drive));
    }

    if (!save_config() && !taken.empty()) {
        // The file still names every drive of the call: they stay, as it has them.
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
            (*config_store->message().mutable_pd_map_v3())[static_cast<int32_t>(it->pd_id)] =
                it->record;
            pd_map[it->drive->guid] = it->drive;
            if (!it->spare_dgs.empty()) hotspares.add_spare(it->drive, it->spare_dgs);
        }
        hotspares.save();
        for (const TakenDrive& drive : taken) {
            refuse(drive.pd_id, grpc::StatusCode::INTERNAL,
                   "PD" + std::to_string(drive.pd_id) +
                       " not deleted: failed to save the configuration");
        }
        return grpc::Status::OK;
    }
    notify_all_kinds();

    TaskGroup tasks;
    for (TakenDrive& drive : taken) {
        tasks.add([drive = std::move(drive.drive)]() mutable {
            return delete_pd_task(std::move(drive));
        });
    }
    tasks.wait_all();
    for (const TakenDrive& drive : taken) {
        record_event(kEventPdDeleted, {{"pd_id", std::to_string(drive.pd_id)}});
    }
    return grpc::Status::OK;
}

}  // namespace lumra
