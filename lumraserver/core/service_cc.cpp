// The consistency-check handlers: the schedule, the policy and the excluded groups, the
// describe answer, and the manual start and the stop of a check. The consistency-check manager
// holds the settings and the task; these handlers save them and relaunch the GPU engine when a
// check starts or stops.
#include <mutex>
#include <set>

#include "cc_manager.h"
#include "handler_frame.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "service.h"

namespace lumra {

namespace {

template <class Ids>
std::set<int> id_set(const Ids& ids) {
    std::set<int> set;
    for (uint32_t id : ids) set.insert(static_cast<int>(id));
    return set;
}

grpc::Status refused(grpc::StatusCode code, const char* text) {
    log()->error("{}", text);
    return grpc::Status(code, text);
}

// A setting whose save did not reach the file, put back.
grpc::Status unsaved() {
    return refused(grpc::StatusCode::INTERNAL,
                   "Consistency check setting not changed: failed to save the configuration");
}

// Present in every activated service; a core without one cannot hold a check.
grpc::Status no_manager() {
    return refused(grpc::StatusCode::UNAVAILABLE, "Consistency check manager is not available");
}

}  // namespace

grpc::Status LumraService::CCSetScheduleMode(const luapi::CCSetScheduleModeRequest* request,
                                             luapi::Void*) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    if (!cc_manager) return no_manager();
    const int mode = cc_manager->schedule_mode();
    const int64_t base_epoch = cc_manager->base_epoch();
    cc_manager->set_schedule_mode(request->mode(), static_cast<int64_t>(request->base_epoch()));
    if (!save_config()) {
        cc_manager->set_schedule_mode(mode, base_epoch);
        return unsaved();
    }
    notify_all_kinds();
    return grpc::Status::OK;
}

grpc::Status LumraService::CCSetPolicy(const luapi::CCSetPolicyRequest* request, luapi::Void*) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    if (!cc_manager) return no_manager();
    const int policy = cc_manager->policy();
    cc_manager->set_policy(request->policy());
    if (!save_config()) {
        cc_manager->set_policy(policy);
        return unsaved();
    }
    notify_all_kinds();
    return grpc::Status::OK;
}

grpc::Status LumraService::CCSetExcludedDGs(const luapi::CCSetExcludedDGsRequest* request,
                                            luapi::Void*) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    if (!cc_manager) return no_manager();
    const std::set<int> excluded = cc_manager->excluded_dgs();
    cc_manager->set_excluded_dgs(id_set(request->dg_ids()));
    if (!save_config()) {
        cc_manager->set_excluded_dgs(excluded);
        return unsaved();
    }
    notify_all_kinds();
    return grpc::Status::OK;
}

grpc::Status LumraService::CCDescribe(const luapi::Void*, luapi::CCDescribeReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    if (!cc_manager) return no_manager();
    reply->set_schedule_mode(static_cast<luapi::CCScheduleMode>(cc_manager->schedule_mode()));
    reply->set_schedule_base_epoch(cc_manager->base_epoch());
    reply->set_cc_policy(static_cast<luapi::CCPolicy>(cc_manager->policy()));
    for (int id : cc_manager->excluded_dgs()) reply->add_excluded_dgs(static_cast<uint32_t>(id));
    reply->set_next_schedule_epoch(cc_manager->next_schedule_epoch());
    // The task is reported also when it has ended; the groups still present give their UUIDs.
    luapi::CCTask& task = (*reply->mutable_cur_tasks())[0];
    task = cc_manager->current_task();
    for (luapi::CCSubTask& sub_task : *task.mutable_sub_tasks()) {
        auto group = dg_map.find(static_cast<int32_t>(sub_task.dg_id()));
        if (group != dg_map.end() && group->second) sub_task.set_dg_uuid(group->second->uuid);
    }
    return grpc::Status::OK;
}

grpc::Status LumraService::CCStartManualTask(const luapi::CCStartManualTaskRequest* request,
                                             luapi::Void*) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    if (!cc_manager) return no_manager();
    // A batch a stopped check handed over late is its own, never the new task's. A batch of the
    // running task may end its group's check and move the task to the next group: that step is
    // saved and handed to the GPU whatever becomes of the start, as the worker would have done
    // had it taken the batch (it waits for the GPU to begin the next group).
    const bool moved = cc_manager->collect_findings(cc_group_map(dg_map), ipc, gpu_device.get());
    const int result = cc_manager->start_manual_task(id_set(request->dg_ids()), request->policy(),
                                                     cc_group_map(dg_map));
    if (result < 0 && moved) {
        save_and_notify();
        kick_gpu_thread(false);
    }
    if (result == -kEBUSY)
        return refused(grpc::StatusCode::ALREADY_EXISTS,
                       "Failed to start manual CC: Another CC task is running.");
    if (result == -kENOENT)
        return refused(grpc::StatusCode::NOT_FOUND,
                       "Failed to start manual CC: No suitable DGs for CC.");
    save_and_notify();
    kick_gpu_thread(false);
    return grpc::Status::OK;
}

grpc::Status LumraService::CCStopCurrentTask(const luapi::Void*, luapi::Void*) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    if (!cc_manager) return no_manager();
    // What the kernels found, and under auto-fix already repaired, is recorded before the
    // task ends, so that it counts for the task; a finding may end the task on its own. What
    // they hand over until the relaunch has stopped the check is recorded after it.
    const bool running = cc_manager->current_task().running();
    const CcGroupMap groups = cc_group_map(dg_map);
    cc_manager->collect_findings(groups, ipc, gpu_device.get());
    if (cc_manager->stop_current_task() < 0 && !running)
        return refused(grpc::StatusCode::NOT_FOUND,
                       "Failed to stop current CC: No running CC task.");
    save_and_notify();
    kick_gpu_thread(false);
    cc_manager->collect_findings(groups, ipc, gpu_device.get());
    return grpc::Status::OK;
}

}  // namespace lumra
