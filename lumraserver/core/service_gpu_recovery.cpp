// Recovery of the GPU engine after a grid failure. The GPU thread sees the failure when the
// run ends; the relaunch waits for the next cycle, which runs while a kicker holds the service
// mutex, so that groups and drives are touched as in every cycle. The worker kicks for it.
//
// A relaunch starts every group afresh: the driver's group reset hands the commands that the
// failed grids held back to their submitters, who post them again once the group resumes, and
// the members get new queues after a controller reset, so that nothing the failed grids left
// in flight can complete into a queue or a page that is in use again. A write cut short may
// have reached some members and not others: redundant groups resynchronise.
//
// Relaunches are bounded. After too many in a short time, or when the failure stays with the
// device context (CUDA then runs nothing more in this process), the engine is given up: the
// commands still held fail, the VDs stop and stay stopped until the service restarts.
#include <algorithm>

#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/ipc_access.h"
#include "lumraserver/platform/logger.h"
#include "service.h"

namespace lumra {

namespace {

constexpr size_t kMaxRelaunches = 3;
constexpr auto kRelaunchWindow = std::chrono::minutes(10);

// Rows written in part by the failed grids get their parity or copies again. A write cut short
// may have reached some members and not others, and a row left so stays wrong: a later
// read-modify-write reads its blocks back as they are and keeps the parity as wrong as it was.
void resync_after_grid_failure(LumraDriveGroup& group) {
    if (group.mode == luapi::DGM_RAID0) return;
    if ((group.flags & luapi::DGF_INIT) != 0) {
        // Rows below the init position are served as initialised: the init starts again from
        // the first row, as after an unclean stop, so that it covers every row written in part.
        log()->warn("DG{}: init restarted after a GPU grid failure", group.dg_id);
        group.sync_pos = 0;
        group.resync_restarted = true;
        return;
    }
    const bool mirror = group.mode == luapi::DGM_RAID1 || group.mode == luapi::DGM_RAID10;
    if (group.state == luapi::DGS_RECOVERY && !mirror) {
        // Parity being rebuilt cannot also be resynchronised: the rebuilt group resynchronises
        // once it is whole again (the rows the rebuild passed were written by the failed grids
        // as in a whole group).
        log()->warn("DG{}: resync after the rebuild, for a GPU grid failure", group.dg_id);
        group.resync_after_rebuild = true;
        return;
    }
    // A degraded group has no redundancy to resynchronise from; a resync would fail it. A
    // mirror being rebuilt resynchronises from its online copies onto every other, the
    // rebuilding ones included.
    if (group.state != luapi::DGS_OPTIMAL && group.state != luapi::DGS_RESYNC &&
        group.state != luapi::DGS_RECOVERY)
        return;
    log()->warn("DG{}: resync after a GPU grid failure", group.dg_id);
    group.flags |= luapi::DGF_RESYNC;
    group.sync_pos = 0;
    group.resync_restarted = true;
}

}  // namespace

bool LumraService::gpu_recovery_pending() {
    std::lock_guard<std::mutex> gpu(gpu_lock);
    return gpu_grid_failed;
}

void LumraService::recover_after_grid_failure() {
    gpu_grid_failed = false;
    // The failed run left its background pass's group and position for the worker, which took
    // them before this cycle when it asked for it; the relaunched kernels publish their own.
    if (ipc != nullptr) ipc_store(ipc->rebuilding_dg_id, int16_t(-1));
    const clock::steady_time now = clock::steady_now();
    while (!gpu_relaunches.empty() && now - gpu_relaunches.front() >= kRelaunchWindow)
        gpu_relaunches.pop_front();
    if (gpu_context_lost || gpu_relaunches.size() >= kMaxRelaunches) {
        give_up_gpu_engine(gpu_context_lost ? "the GPU context failed"
                                            : "too many grid failures within 10 minutes");
        return;
    }
    gpu_relaunches.push_back(now);
    log()->warn("GPU engine relaunched after a grid failure ({} of {} within 10 minutes)",
                gpu_relaunches.size(), kMaxRelaunches);
    for (auto& [dg_id, group] : dg_map) {
        if (!dg_state_active(static_cast<int32_t>(group->state))) continue;
        resync_after_grid_failure(*group);
        for (const auto& member : group->members) {
            if (!pd_state_active(static_cast<int32_t>(member->state))) continue;
            if (std::find(pds_to_prepare.begin(), pds_to_prepare.end(), member) ==
                pds_to_prepare.end())
                pds_to_prepare.push_back(member);
        }
    }
    gpu_restart_all_groups = true;
}

void LumraService::give_up_gpu_engine(const char* why) {
    gpu_engine_failed = true;
    log()->error(
        "GPU engine stopped for good after a grid failure ({}): the virtual drives stay "
        "offline until the service restarts",
        why);
    // The commands the failed grids held go back to the driver, which fails them when their
    // VDs stop (the kick stops every running VD from now on).
    for (auto& [dg_id, group] : dg_map) group->reset();
    pds_to_prepare.clear();
}

}  // namespace lumra
