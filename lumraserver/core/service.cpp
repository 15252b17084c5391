/*
 * Holds the parts of the service that other code leans on: construction, the end of its two
 * threads, saving, event recording and the check before a shutdown. A finished change flows
 * through finish_change, which saves the configuration, sends the notices and then records the
 * event. Saves go through save_config, whose result in config_unsaved tells save_unsaved_config
 * whether there is anything to retry. Callers hold service_mutex around the saving and recording
 * calls, while PrepareShutdown takes it itself.
 */
#include "service.h"

#include <algorithm>

#include "config_store.h"
#include "event_db.h"
#include "handler_frame.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_neighbours.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/led/led_manager.h"
#include "lumraserver/platform/logger.h"
#include "resource_update_notifier.h"

namespace lumra {

namespace {

// As many as the database keeps.
constexpr size_t kPendingEventsKept = 1000;

}  // namespace

// The list is handed out by reference, so the mutex must stay held for as long as the caller uses
// it, not just for the call.
std::vector<int32_t>& pending_dg_destroys() {
    static std::vector<int32_t> ids;  // guarded by the service mutex
    return ids;
}

// Members initialise in declaration order, and led_manager is declared before kernel_handle. It
// therefore reads kernel_handle_in before the move empties it; swapping the two declarations would
// hand the manager a null handle.
LumraService::LumraService(std::shared_ptr<LumraHandle> kernel_handle_in,
                           std::shared_ptr<LumraConfig> config_store_in,
                           std::shared_ptr<ResourceUpdateNotifier> notifier_in,
                           int32_t cpu_count_in)
    : led_manager(LumraLedManager::instance(kernel_handle_in)),
      kernel_handle(std::move(kernel_handle_in)),
      config_store(std::move(config_store_in)),
      notifier(std::move(notifier_in)),
      cpu_count(cpu_count_in) {
    // The drives light their bays through the manager. The link is process-wide like the
    // manager and goes with it when the process's cleaner runs: the manager is then destroyed
    // once the service and the drives let it go.
    set_drive_led_service(led_manager);
    if (ShutdownCleaner* process = process_cleaner())
        process->add([] { set_drive_led_service(nullptr); });
}

// Normally Shutdown joined both threads. A core destroyed without it (a failed start, a test)
// ends them here, before the members they use go away.
LumraService::~LumraService() { end_threads(); }

// The joinable tests let this run again after the threads were joined, or when they never started.
void LumraService::end_threads() {
    // The flag is cleared before the sleep mutex is taken and released. A worker that tests the
    // flag under that mutex then either sees false or is already waiting when the notify comes, so
    // the wake-up is not lost.
    worker_running = false;
    { std::lock_guard<std::mutex> sleep(worker_sleep_mutex); }
    worker_sleep.notify_all();
    if (worker_thread_handle.joinable()) worker_thread_handle.join();
    {
        std::lock_guard<std::mutex> gpu(gpu_lock);
        gpu_running = false;
        if (ipc != nullptr) std::atomic_ref<uint64_t>(ipc->requested_version).fetch_add(1);
    }
    gpu_wake.notify_all();
    if (gpu_thread_handle.joinable()) gpu_thread_handle.join();
}

bool LumraService::save_config(
    const std::map<std::string, std::shared_ptr<LumraPhysicalDrive>>& ahead) {
    // Without a store config_unsaved keeps its value, so this failure alone starts no retries.
    if (!config_store) return false;
    config_store->save(&pd_map, ahead);
    config_unsaved = !config_store->last_save_reached_file();
    return !config_unsaved;
}

bool LumraService::save_or_restore(const luapi::LumraConfig& before) {
    if (save_config()) return true;
    luapi::LumraConfig& conf = config_store->message();
    *conf.mutable_pd_map_v3() = before.pd_map_v3();
    *conf.mutable_dg_map() = before.dg_map();
    *conf.mutable_hotspares() = before.hotspares();
    // config_unsaved stays true here, so the worker's retry writes the restored records, not the
    // refused change.
    return false;
}

bool LumraService::save_unsaved_config(double now) {
    constexpr double kFirstRetryGap = 1, kLongestRetryGap = 60;  // seconds
    if (!config_unsaved) {
        unsaved_retry_gap = 0;
        return false;
    }
    // A gap of 0 means no retry has failed yet, so the first one runs at once.
    if (unsaved_retry_gap > 0 && now < unsaved_retry_at) return false;
    if (!save_config()) {
        // Doubling 0 gives 0, which the clamp raises to 1; further failures give 2, 4, 8, 16 and
        // 32, then 64 is cut to 60.
        unsaved_retry_gap = std::clamp(2 * unsaved_retry_gap, kFirstRetryGap, kLongestRetryGap);
        unsaved_retry_at = now + unsaved_retry_gap;
        return false;
    }
    unsaved_retry_gap = 0;
    log()->info("The configuration reached the file again");
    notify_all_kinds();
    return true;
}

void LumraService::notify_all_kinds() {
    if (notifier)
        notifier->notify({luapi::LUMRA_PD, luapi::LUMRA_DG, luapi::LUMRA_VD, luapi::LUMRA_CC});
}

void LumraService::save_and_notify() {
    if (!save_config() && config_store)
        log()->error(
            "The configuration was not saved; the change stays in force and is saved "
            "again by the worker");
    notify_all_kinds();
}

grpc::Status LumraService::activation_status() const {
    return activation_gate(mcdm_reboot, hags_reboot, ready);
}

void LumraService::finish_change(int32_t event_code,
                                 const std::map<std::string, std::string>& keys) {
    // The event follows even when the save failed, because the change is in force either way.
    save_and_notify();
    if (event_code >= 0) record_event(event_code, keys);
}

void LumraService::record_event(int32_t code, const std::map<std::string, std::string>& keys) {
    if (event_db) {
        event_db->insert_event(static_cast<uint64_t>(code), keys);
        return;
    }
    // When the list is full the new event is dropped and the earliest ones are kept.
    if (pending_events.size() >= kPendingEventsKept) {
        log()->warn("Event {} not recorded: the event DB is not open and {} events wait for it",
                    code, pending_events.size());
        return;
    }
    pending_events.emplace_back(static_cast<uint64_t>(code), keys);
}

bool LumraService::gpu_asserted() const {
    return ipc != nullptr && (std::atomic_ref<uint32_t>(ipc->gpu_asserted).load() != 0 ||
                              std::atomic_ref<uint8_t>(ipc->diag_report_done).load() != 0);
}

bool LumraService::PrepareShutdown() {
    std::lock_guard<std::mutex> lock(service_mutex);
    // A core that is not ready agrees to stop without looking at the GPU or the groups.
    if (!ready) return true;
    if (gpu_asserted()) {
        log()->warn("GPU Asserted: Force shutdown required.");
        return false;
    }
    for (auto& [dg_id, group] : dg_map) {
        for (auto& [vd_id, vd] : group->vds) {
            // A negative result counts as busy, and the first such drive refuses the shutdown.
            if (group->check_vd_busy(vd_id) < 0) {
                log()->warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
                return false;
            }
        }
    }
    return true;
}

}  // namespace lumra
