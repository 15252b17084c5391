// Taking the core down in order: disks offline, the worker, the stripe caches, the GPU thread,
// the VDs and groups in the kernel driver, the last save, the drives, then the components.
#include "cc_manager.h"
#include "config_store.h"
#include "resource_update_notifier.h"
#include "service.h"
#include "task_group.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/volumes.h"

namespace lumra {

void LumraService::before_server_shutdown() {
    if (notifier) notifier->cancel_listeners();
}

void LumraService::Shutdown() {
    std::unique_lock<std::mutex> lock(service_mutex);
    if (!ready) return;
    if (gpu_asserted()) {
        log()->warn("GPU Asserted: Force shutdown required.");
        return;
    }
    // The kernels run during the shutdown: the VDs are still written back and stopped.
    adaptive_wake();

    for (auto& [dg_id, group] : dg_map) {
        for (auto& [vd_id, vd] : group->vds) lumra_os_set_disk_offline(vd.device_path(), true);
    }

    worker_running = false;
    {
        std::lock_guard<std::mutex> sleep(worker_sleep_mutex);
    }
    worker_sleep.notify_all();
    lock.unlock();  // the worker's current pass may still need the mutex
    if (worker_thread_handle.joinable()) worker_thread_handle.join();
    lock.lock();
    // The check's findings, which the worker no longer collects: those handed over already,
    // then, once the kernels have stopped, the batch they handed over since (they repair no row
    // whose finding they cannot hand over at once). The task is saved with them and resumes
    // after the start where they left it.
    if (cc_manager) cc_manager->collect_findings(cc_group_map(dg_map), ipc, gpu_device.get());

    for (auto& [index, cached] : cached_vds) {
        (void)index;
        if (cached->remove_stripe_cache(false) < 0)
            log()->warn("Failed to remove cache of DG{}/VD{}", cached->dg_id, cached->vd_id);
    }

    kick_gpu_thread(true);
    if (gpu_thread_handle.joinable()) gpu_thread_handle.join();
    if (cc_manager) cc_manager->collect_findings(cc_group_map(dg_map), ipc, gpu_device.get(), true);

    for (auto& [dg_id, group] : dg_map) {
        for (auto& [vd_id, vd] : group->vds) {
            (void)vd_id;
            vd.stop();  // a VD that does not run only says so
        }
        group->stop();
    }
    for (auto& [dg_id, group] : dg_map) {
        if (!(group->flags & luapi::DGF_INCONSISTENT)) group->flags &= ~uint32_t(luapi::DGF_DIRTY);
        update_dg_config(*group);
    }

    if (cc_manager) cc_manager->save_task();
    save_and_notify();

    cached_vds.clear();
    vd_caches.clear();
    dg_map.clear();
    pds_to_prepare.clear();
    pds_to_release.clear();
    hotspares = HotspareManager{};  // drops its holds; the stored list stays as saved

    {
        TaskGroup releases;
        while (!pd_map.empty()) {
            auto first = pd_map.begin();
            std::shared_ptr<LumraPhysicalDrive> drive = std::move(first->second);
            pd_map.erase(first);
            releases.add([drive = std::move(drive)]() mutable {
                drive.reset();
                return 0;
            });
        }
        releases.wait_all();
    }

    ready = false;
    cleaner.run();
}

}  // namespace lumra
