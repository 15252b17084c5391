// The GPU thread and the kick. The kernels run one configuration at a time: a kick raises the
// requested version in the IPC page and waits for the GPU thread's acknowledgement, the GPU
// thread stops the running kernels, prepares the new launch slots, queues and drives, and
// launches again. The kicker holds the service mutex throughout, so the GPU thread may touch
// drives, groups and the configuration without taking it.
#include <atomic>
#include <cstring>
#include <set>

#include "config_store.h"
#include "service.h"
#include "task_group.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/gpu/ipc_access.h"
#include "lumraserver/gpu/nvme_qp_table.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/logger.h"

namespace lumra {

namespace {

bool needs_kernels(uint32_t state) {
    return state == luapi::DGS_RECOVERY || state == luapi::DGS_INIT || state == luapi::DGS_RESYNC ||
           state == luapi::DGS_RESCUE;
}

}  // namespace

void LumraService::kick_gpu_thread(bool shutdown) {
    // A cycle may wait for member commands up to their time-out and the driver's VD stops may
    // wait for the VDs' requests: read calls meanwhile answer from the state before the kick.
    const LongWaitScope cycle_wait(*this);
    std::unique_lock<std::mutex> gpu(gpu_lock);
    if (!gpu_running || gpu_thread_ended || ipc == nullptr) return;
    // After an assertion the kernels stay as they are for the report; the parked GPU thread
    // would only acknowledge.
    if (gpu_asserted()) return;
    log()->debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
    if (shutdown) gpu_running = false;
    const uint64_t seen = gpu_ack.count();
    std::atomic_ref<uint64_t>(ipc->requested_version).fetch_add(1);
    gpu_wake.notify_all();
    gpu_ack.wait(gpu, seen);

    for (int32_t dg_id : pending_dg_destroys()) lumra_os_dg_destroy(kernel_handle, static_cast<uint32_t>(dg_id));
    pending_dg_destroys().clear();

    if (!shutdown) {
        for (auto& [dg_id, group] : dg_map) {
            // Without the engine no VD can be served: its requests fail instead of waiting.
            const bool active =
                dg_state_active(static_cast<int32_t>(group->state)) && !gpu_engine_failed;
            for (auto& [vd_id, vd] : group->vds) {
                if (active) {
                    group->resume();
                    // The driver holds a VD's requests until the VD is resumed: a VD started
                    // here is resumed at once, or its disk would wait for the next kick, which
                    // a group busy with its resync, init or rebuild does not ask for.
                    if (!vd.running) vd.start();
                    if (vd.running) vd.resume();
                } else if (vd.running) {
                    vd.stop();
                }
            }
        }
        // A cache VD's index to the VD it caches, and that VD's link to its cache.
        for (auto& [index, cached] : cached_vds) {
            (void)index;
            auto cache = vd_caches.find(vd_kernel_index(cached->dg_id, cached->vd_id));
            if (cache == vd_caches.end()) continue;
            if (cached->running && cache->second->running) cached->setup_stripe_cache(false);
        }
    }
    log()->debug("kick gpu thread End");
}

bool LumraService::adaptive_idle() {
    if (!adaptive_kernel) return false;
    if (dg_map.empty()) return true;
    for (const auto& [dg_id, group] : dg_map) {
        const DGLaunchSlot* slot = group->active_slot();
        if (slot != nullptr && ipc_load(slot->cc_policy) != 0) return false;
        if (needs_kernels(group->state)) return false;
    }
    return true;
}

void LumraService::adaptive_wake() {
    if (!adaptive_kernel) return;
    kernel_wanted = true;
    bool stopped;
    {
        std::lock_guard<std::mutex> gpu(gpu_lock);
        stopped = kernel_stopped && !gpu_engine_failed;
    }
    if (stopped) kick_gpu_thread(false);
}

void LumraService::adaptive_reevaluate() {
    if (!adaptive_kernel || ipc == nullptr) return;
    kernel_wanted = false;
    bool stopped;
    {
        std::lock_guard<std::mutex> gpu(gpu_lock);
        // A given-up engine is not started by activity: the activity word stays set then.
        if (gpu_engine_failed) return;
        stopped = kernel_stopped;
    }
    const uint64_t activity = ipc_load(ipc->work_pending);
    if ((stopped && activity != 0) || (!stopped && activity == 0 && adaptive_idle())) kick_gpu_thread(false);
}

void LumraService::gpu_thread() {
    log()->info("gpu thread: started");
    if (gpu_device) gpu_device->set_current();
    std::unique_lock<std::mutex> gpu(gpu_lock);
    while (gpu_running) {
        const uint64_t requested = ipc_load(ipc->requested_version);
        const uint64_t running = ipc_load(ipc->running_version);
        if (requested == running) {
            log()->debug("gpu thread: ipc version {}={}, waiting...", requested, running);
            if (gpu_device) gpu_device->unmap_queued();
            gpu_wake.wait(gpu, [&] {
                return !gpu_running ||
                       ipc_load(ipc->requested_version) != ipc_load(ipc->running_version);
            });
            continue;
        }
        log()->debug("gpu thread: version {}->{}, prepare to launch gpu kernel", running, requested);
        gpu_cycle(gpu);
    }
    // A shutdown kick, and every later one, returns.
    gpu_ack.broadcast();
    gpu_thread_ended = true;
    gpu_ack.thread_ended();
    log()->info("gpu thread: exited");
}

void LumraService::gpu_cycle(std::unique_lock<std::mutex>& gpu) {
    if (gpu_grid_failed) recover_after_grid_failure();
    for (auto& [dg_id, group] : dg_map) {
        group->prepare_launch();
        update_dg_config(*group);
        if (!dg_state_active(static_cast<int32_t>(group->state))) continue;
        for (const auto& member : group->members) {
            if (!pd_state_active(static_cast<int32_t>(member->state))) continue;
            if (nrq == 0 || static_cast<int32_t>(member->nrq) < nrq) nrq = static_cast<int32_t>(member->nrq);
        }
    }
    // A cycle that changed nothing (a relaunch, a retry) leaves the on-drive copies alone.
    if (config_store) {
        config_store->save_if_changed(pd_map);
        config_unsaved = !config_store->last_save_reached_file();
    }
    notify_all_kinds();

    // After a grid failure every group starts afresh, as in a new slot.
    const bool restart_all = gpu_restart_all_groups;
    gpu_restart_all_groups = false;
    std::vector<std::shared_ptr<LumraDriveGroup>> new_groups;
    for (int32_t slot = 0; slot < kMaxDriveGroups; ++slot) {
        if ((ipc->active[slot].member_nr != 0 && !restart_all) || ipc->staged[slot].member_nr == 0)
            continue;
        auto group = dg_map.find(slot);
        if (group != dg_map.end()) new_groups.push_back(group->second);
    }
    std::memcpy(static_cast<void*>(ipc->active), ipc->staged, sizeof ipc->active);
    std::atomic_ref<uint64_t>(ipc->running_version).store(ipc_load(ipc->requested_version));

    if (gpu_engine_failed) {
        // Nothing is launched again; the kick stops the VDs.
        pds_to_prepare.clear();
        log()->info("gpu thread: GPU engine stopped after a failure, kernels not launched");
        gpu_ack.broadcast();
        kernel_stopped = true;
        release_after_run();
        return;
    }

    QueuePairChanges changed;
    for (const auto& group : new_groups) {
        group->reset();
        group->setup_qps(*dma_space, changed);
    }
    new_groups.clear();

    std::vector<std::shared_ptr<LumraPhysicalDrive>> present;
    for (const auto& drive : pds_to_prepare)
        if (drive->state != kPdsMissing) present.push_back(drive);
    {
        TaskGroup tasks;
        std::mutex preparation;
        for (const auto& drive : pds_to_prepare) {
            tasks.add([drive, &changed, &preparation] {
                drive->disable();
                drive->map_doorbell();
                drive->reset();
                std::lock_guard<std::mutex> lock(preparation);
                drive->reset_qps(changed);
                return 0;
            });
        }
        tasks.wait_all();
    }
    pds_to_prepare.clear();
    restage_groups_of_lost_drives(present);

    kernel_stopped = false;
    const bool idle = adaptive_idle();
    log()->info("gpu thread: launch gpu kernel");
    const std::set<int> uploads = changed.take();
    GpuRunArgs args;
    args.gpu = gpu_device;
    args.dma = dma_space;
    args.gpu_lock = &gpu;
    args.wake = &gpu_wake;
    args.ack = &gpu_ack;
    args.ipc = DMAMapping{ipc_addr.user, ipc_addr.device, ipc_addr.physical};
    args.cpu_nr = cpu_count;
    args.nrq = nrq;
    args.changed_qps = &uploads;
    args.all_idle = idle;
    args.kernel_wanted = kernel_wanted;
    // A drive that leaves a command unanswered past its time-out may still write into the
    // command's pages: its controller is disabled (the driver's command by instance, which
    // touches no drive object) before the kernels use them again. The worker has the drive
    // prepared again (reset, new queues) unless the engine gave it up; a controller that is
    // gone moves no data either.
    args.release_held = [this, kernel = kernel_handle](uint32_t instances) {
        for (uint32_t i = 0; i < uint32_t(kDriveSlots); ++i) {
            if ((instances >> i & 1u) == 0) continue;
            const int r = lumra_os_pci_nvme_ctrler_disable(kernel, i);
            if (r < 0) log()->warn("PDInst[{}]: controller disable failed: {}", i, r);
        }
        gpu_disabled_insts.fetch_or(instances);
    };
    const GpuRunEnd end = gpu_run_kernels(args);
    if (end == GpuRunEnd::Asserted) {
        // Kept for the diagnostic report: every kick is acknowledged, nothing relaunches.
        gpu_park_after_assertion(gpu, gpu_wake, gpu_ack, ipc, [this] { return gpu_running; });
    }
    log()->info("gpu thread: gpu kernel exited");
    kernel_stopped = true;
    if (end == GpuRunEnd::GridFailed || end == GpuRunEnd::DeviceFailed) {
        // The grids ended on their own, not for a kick, or a launch step failed with an error
        // that stays with the device: the kicker, if any, has been released, so groups and
        // drives are left alone. The next cycle, which the worker asks for, relaunches the
        // engine or gives it up, then flushes and releases.
        gpu_grid_failed = true;
        if (end == GpuRunEnd::DeviceFailed) gpu_context_lost = true;
        if (gpu_device) gpu_device->unmap_queued();
        return;
    }
    release_after_run();
}

// A drive whose controller could not be disabled or reset counts as removed from then on, but
// the slots were staged before, with the drive in its group: launched so, the kernels would send
// it commands (into queues that were never re-created, of a controller that may still be there)
// and take it for gone at once, handing the pages of those commands on while it could still
// write into them. Its group is staged again without it before anything is launched.
void LumraService::restage_groups_of_lost_drives(
    const std::vector<std::shared_ptr<LumraPhysicalDrive>>& prepared) {
    std::set<int32_t> lost;
    for (const auto& drive : prepared)
        if (drive->state == kPdsMissing && drive->dg_id >= 0) lost.insert(drive->dg_id);
    if (lost.empty()) return;
    for (int32_t dg_id : lost) {
        auto group = dg_map.find(dg_id);
        if (group == dg_map.end() || dg_id >= kMaxDriveGroups) continue;
        log()->warn("DG{}: a member did not come up again; launched without it", dg_id);
        group->second->prepare_launch();
        update_dg_config(*group->second);
        std::memcpy(static_cast<void*>(&ipc->active[dg_id]), &ipc->staged[dg_id],
                    sizeof ipc->active[dg_id]);
    }
    save_and_notify();
}

void LumraService::release_after_run() {
    for (auto& [dg_id, group] : dg_map) group->flush_vwc();
    for (const auto& drive : pds_to_release) drive->unmap_doorbell();
    pds_to_release.clear();
    if (gpu_device) gpu_device->unmap_queued();
}

}  // namespace lumra
