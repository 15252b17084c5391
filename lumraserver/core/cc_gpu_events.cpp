// CCManager: what the GPU kernels report while they check a group. The IPC page names the group
// under check, flags pending findings and names the group they belong to; the device event list
// holds them, each a kind in the top byte and a position below it (a group block for mirrors, a
// stripe row for parity groups). A batch of the current sub-task's group counts for it while the
// page names that group under check. A batch of a check that has ended (stopped, or moved on to
// another group) before the host took it is recorded for its own group and counts for no
// sub-task: under auto-fix its rows are repaired already.
#include <string>
#include <utility>
#include <vector>

#include "lumraserver/core/cc_manager.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/gpu/ipc_access.h"
#include "lumraserver/platform/logger.h"

namespace lumra {

namespace {

constexpr uint64_t kPositionMask = (uint64_t{1} << 56) - 1;
// A sub-task tolerates this many reported findings in all.
constexpr uint64_t kMaxCcErrors = 64;

std::string range_text(uint64_t first, uint64_t last) {
    return std::to_string(first) + "~" + std::to_string(last);
}

// The event of one finding: its code and where it lies in the group and, when one holds it,
// in a virtual drive.
std::pair<uint64_t, EventKeys> finding_event(uint32_t dg_id, const CcGroup& group, uint64_t entry) {
    const bool found = (entry >> 56) == kCceFoundInconsistent;
    const uint64_t position = entry & kPositionMask;
    EventKeys keys = {{"dg_id", std::to_string(dg_id)}};
    const CcVirtualDrive* vd = nullptr;
    if (group.mode == luapi::DGM_RAID5 || group.mode == luapi::DGM_RAID6) {
        const uint64_t k = group.data_drive_count > 0 ? uint64_t(group.data_drive_count) : 1;
        const uint64_t first = position * k;
        const uint64_t last = first + k - 1;
        keys["dg_offset"] = range_text(first, last);
        vd = group.find_vd_by_block(first);
        if (vd) {
            keys["vd_id"] = std::to_string(vd->vd_id);
            keys["vd_offset"] = range_text(first - vd->block_offset, last - vd->block_offset);
        }
    } else {
        keys["dg_offset"] = std::to_string(position);
        vd = group.find_vd_by_block(position);
        if (vd) {
            keys["vd_id"] = std::to_string(vd->vd_id);
            keys["vd_offset"] = std::to_string(position - vd->block_offset);
        }
    }
    const uint64_t code = vd ? (found ? 30007 : 30006) : (found ? 20029 : 20028);
    return {code, std::move(keys)};
}

}  // namespace

bool CCManager::take_findings(uint32_t dg_id, const CcGroup& group, GPUDevice* gpu, uint32_t* count,
                              uint64_t* last) {
    const uint64_t* entries = nullptr;
    if (gpu->fetch_event_list(count, &entries) != 0 || *count == 0 || !entries) {
        log()->error("DG{}: Failed to fetch event list", dg_id);
        return false;  // the flag stays set: read again on the next pass
    }
    std::vector<std::pair<uint64_t, EventKeys>> events;
    events.reserve(*count);
    for (uint32_t i = 0; i < *count; ++i) events.push_back(finding_event(dg_id, group, entries[i]));
    // One transaction for the batch: up to 8192 findings under the service mutex.
    if (auto db = LumraEventDB::instance()) db->insert_events(events);
    *last = entries[*count - 1];
    return true;
}

void CCManager::release_findings(IPCPage* ipc_page, GPUDevice* gpu, uint32_t count) {
    gpu->clear_event_list(count);
    ipc_store(ipc_page->cc_events_pending, uint16_t{0});
}

void CCManager::collect_ended_check(const CcGroupMap& groups, IPCPage* ipc_page, GPUDevice* gpu,
                                    int16_t dg_id) {
    auto group = groups.find(dg_id);
    if (group == groups.end()) {
        log()->warn("DG{}: findings of a group that is gone dropped", dg_id);
        release_findings(ipc_page, gpu, 0);
        return;
    }
    uint32_t count = 0;
    uint64_t last = 0;
    if (!take_findings(uint32_t(dg_id), group->second, gpu, &count, &last)) return;
    log()->info("DG{}: {} findings of an ended check recorded", dg_id, count);
    release_findings(ipc_page, gpu, count);
}

bool CCManager::collect_findings(const CcGroupMap& groups, IPCPage* ipc_page, GPUDevice* gpu,
                                 bool run_ended) {
    if (!ipc_page || !gpu || ipc_load(ipc_page->cc_events_pending) == 0) return false;
    const int16_t list_dg = ipc_load(ipc_page->cc_list_dg_id);
    if (!task_.running() || list_dg != int32_t(task_.sub_tasks(task_.cur_idx()).dg_id())) {
        collect_ended_check(groups, ipc_page, gpu, list_dg);
        return false;
    }
    luapi::CCSubTask& sub_task = *task_.mutable_sub_tasks(task_.cur_idx());
    const uint32_t dg_id = sub_task.dg_id();
    const int16_t gpu_dg_id = run_ended ? static_cast<int16_t>(dg_id)
                                        : ipc_load(ipc_page->rebuilding_dg_id);
    if (gpu_dg_id < 0 || uint32_t(gpu_dg_id) != dg_id) return false;
    auto group = groups.find(static_cast<int32_t>(dg_id));
    if (group == groups.end()) return false;  // the progress step ends the sub-task

    uint32_t count = 0;
    uint64_t last = 0;
    if (!take_findings(dg_id, group->second, gpu, &count, &last)) return false;
    const uint64_t total = uint64_t{sub_task.nr_cc_errors()} + count;
    sub_task.set_nr_cc_errors(total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total));
    const bool last_found = (last >> 56) == kCceFoundInconsistent;

    bool ended = false;
    if (last_found || total > kMaxCcErrors) {
        end_sub_task(true, sub_task, last_found ? 20021 : 20022);
        set_dg_cc_error(dg_id);
        start_next_sub_task(groups);
        ended = true;
    }
    release_findings(ipc_page, gpu, count);
    return ended;
}

}  // namespace lumra
