// The worker thread: once a second, under the service mutex, it turns what the GPU kernels
// and the drives report into state changes (failed and missing members, rebuild and
// initialisation progress, hot-spare replacement, the consistency-check schedule, S.M.A.R.T.,
// failed internal I/O), kicks the GPU thread when something changed, keeps the event database
// small, and writes the diagnostic report after a GPU assertion.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <vector>

#include "cc_manager.h"
#include "event_db.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/gpu/ipc_access.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/logger.h"
#include "resource_update_notifier.h"
#include "service.h"

namespace lumra {

namespace {

constexpr double kBlockingLockAfterSeconds = 3.0;
constexpr int32_t kKeptEvents = 1000;

double now_seconds() {
    return std::chrono::duration<double>(clock::steady_now().time_since_epoch()).count();
}

}  // namespace

void LumraService::worker_thread() {
    log()->info("worker thread: started");
    if (gpu_device) gpu_device->set_current();
    double last_pass = now_seconds();
    while (worker_running) {
        if (event_db_missing) retry_event_db(now_seconds());
        std::unique_lock<std::mutex> lock(service_mutex, std::try_to_lock);
        if (!lock.owns_lock() && now_seconds() - last_pass > kBlockingLockAfterSeconds) lock.lock();
        // Shutdown may have cleared the flag while this pass waited for the mutex: the pass
        // would undo what Shutdown set up (kernels wanted), so it is skipped.
        if (lock.owns_lock() && worker_running) {
            last_pass = now_seconds();
            // A change whose save failed is in force but not in the file: saved again first.
            save_unsaved_config(last_pass);
            // A failed grid is relaunched (or given up) by the cycle of a kick.
            bool changed = gpu_recovery_pending();
            changed = handle_gpu_reported_failures() || changed;
            changed = prepare_disabled_members() || changed;
            changed = update_sync_progress() || changed;
            changed = replace_failed_members() || changed;
            const auto flush_group = [this](int32_t dg_id) {
                auto group = dg_map.find(dg_id);
                return group == dg_map.end() ||
                       pass_writes_durable(*group->second, ipc_load(ipc->bg_pos));
            };
            if (cc_manager &&
                cc_manager->tick(cc_group_map(dg_map), ipc, gpu_device.get(), flush_group)) {
                save_and_notify();
                changed = true;
            }
            changed = check_smart_all() || changed;
            changed = handle_internal_io_failures() || changed;
            if (changed)
                kick_gpu_thread(false);
            else
                adaptive_reevaluate();
            if (worker_passes % 8 == 0 && event_db && event_db->count_events() > kKeptEvents)
                event_db->purge_events(0, kKeptEvents);
        }
        if (lock.owns_lock()) lock.unlock();

        write_diag_report();

        std::unique_lock<std::mutex> sleep(worker_sleep_mutex);
        clock::wait_for(worker_sleep, sleep, std::chrono::seconds(1),
                        [this] { return !worker_running; });
        ++worker_passes;
    }
    log()->info("worker thread: exited");
}

void LumraService::retry_event_db(double now) {
    if (now < event_db_retry_at) return;
    std::shared_ptr<LumraEventDB> opened = LumraEventDB::instance();
    if (!opened) {
        event_db_retry_gap = std::min(60.0, std::max(1.0, event_db_retry_gap * 2));
        event_db_retry_at = now + event_db_retry_gap;
        log()->warn("Event DB still cannot be opened; tried again in {} s", event_db_retry_gap);
        return;
    }
    std::lock_guard<std::mutex> lock(service_mutex);
    if (!worker_running) return;
    event_db = std::move(opened);
    event_db_missing = false;
    const size_t kept = pending_events.size();
    if (kept != 0 && event_db->insert_events(pending_events) != 0)
        log()->error("Event DB opened; {} events of the time before could not be stored", kept);
    else
        log()->info("Event DB opened; {} events of the time before stored", kept);
    pending_events.clear();
}

bool LumraService::handle_gpu_reported_failures() {
    if (ipc == nullptr) return false;
    bool changed = false;
    for (auto& [guid, drive] : pd_map) {
        if (drive->dg_id < 0 || !pd_state_active(static_cast<int32_t>(drive->state))) continue;
        if (drive->instance < 0 || drive->instance >= kDriveSlots) continue;
        const uint32_t gpu_state = ipc_load(ipc->pd_state[drive->instance]);
        if (gpu_state == kPdsFailed) {
            log()->warn("DG{}/PD{}(Inst:{}) failed reported by GPU", drive->dg_id, drive->pd_id,
                        drive->instance);
            if (drive->apply_marker(kPdmBad) != 0) {
                if (auto group = dg_map.find(drive->dg_id); group != dg_map.end())
                    group->second->prepare_launch();
                update_pd_config(*drive);
                save_and_notify();
                changed = true;
            }
        } else if (gpu_state == kPdsMissing) {
            log()->warn("DG{}/PD{}(Inst:{}) missing reported by GPU", drive->dg_id, drive->pd_id,
                        drive->instance);
            const int32_t instance = drive->instance;
            const int r = drive->hot_removed();
            if (r < 0) {
                log()->warn("PD{}(Inst:{}): hot-remove failed: {}", drive->pd_id, instance, r);
                continue;
            }
            log()->info("PD{}(Inst:{}): hot-removed", drive->pd_id, instance);
            pds_to_release.push_back(drive);
            update_pd_config(*drive);
            save_and_notify();
            changed = true;
        }
    }
    return changed;
}

// A member command that its drive left unanswered past the time-out made the run disable the
// drive's controller, so that a late answer cannot write into pages used again. A member the
// engine gave up for it is taken out above (missing reported by GPU). One it kept, because the
// group holds no other copy of its blocks, would answer nothing more until its controller is
// prepared again: the next cycle resets it and gives it new queues, and a drive that no longer
// comes up is taken out by its failed reset.
bool LumraService::prepare_disabled_members() {
    const uint32_t disabled = gpu_disabled_insts.exchange(0);
    if (disabled == 0 || ipc == nullptr) return false;
    bool changed = false;
    for (auto& [guid, drive] : pd_map) {
        if (drive->instance < 0 || drive->instance >= kDriveSlots) continue;
        if ((disabled >> drive->instance & 1u) == 0) continue;
        if (drive->dg_id < 0 || !pd_state_active(static_cast<int32_t>(drive->state))) continue;
        // Given up by the engine: the next pass takes it out.
        const uint32_t gpu_state = ipc_load(ipc->pd_state[drive->instance]);
        if (gpu_state == kPdsFailed || gpu_state == kPdsMissing) continue;
        log()->warn(
            "DG{}/PD{}(Inst:{}): controller disabled after a command time-out; "
            "reset with new queues",
            drive->dg_id, drive->pd_id, drive->instance);
        if (std::find(pds_to_prepare.begin(), pds_to_prepare.end(), drive) == pds_to_prepare.end())
            pds_to_prepare.push_back(drive);
        changed = true;
    }
    return changed;
}

// The kernels publish a position once the rows below it are written, but a member with its
// write cache on may hold them only in the cache. A position the service takes goes into the
// configuration with the next save, whoever makes it, and the end of a pass marks members
// rebuilt or the group initialised: taken before the members flushed, a power loss would leave
// the saved position past rows the members lost, and the pass would never come back to them.
// Flushed first, a position read before the flush covers only rows on the media. A failed
// flush leaves the position where it was (a member whose flush failed is taken out by the
// internal-I/O failure handling).
bool LumraService::pass_writes_durable(LumraDriveGroup& group, uint64_t position) {
    if (group.flush_pass_writes() == 0) return true;
    log()->warn("DG{}: write caches of the members not flushed; pass position {} not taken",
                group.dg_id, position);
    return false;
}

bool LumraService::update_sync_progress() {
    if (ipc == nullptr) return false;
    const int16_t dg_id = ipc_load(ipc->rebuilding_dg_id);
    if (dg_id < 0) return false;
    auto found = dg_map.find(dg_id);
    if (found == dg_map.end()) return false;
    LumraDriveGroup& group = *found->second;
    const uint64_t position = ipc_load(ipc->bg_pos);
    const uint64_t total = ipc_load(ipc->bg_end);
    // The GPU may have moved on to the next pass meanwhile: what was read is this group's only
    // if the page still names it (the GPU marks a pass being published with -1 first).
    auto still_published = [&] { return ipc_load(ipc->rebuilding_dg_id) == dg_id; };

    if (group.state == luapi::DGS_RECOVERY) {
        // The count is written by the GPU: never more entries than the list has.
        const uint32_t count = std::min<uint32_t>(ipc_load(ipc->rebuild_member_nr), kDriveSlots);
        uint8_t instances[kDriveSlots];
        for (uint32_t i = 0; i < count; ++i) instances[i] = ipc_load(ipc->rebuild_members[i]);
        if (!still_published()) return false;
        std::vector<std::shared_ptr<LumraPhysicalDrive>> rebuilt;
        bool moved = position == total;
        for (uint32_t i = 0; i < count; ++i) {
            const int32_t instance = instances[i];
            auto drive = group.find_member_by_instance(instance);
            if (!drive) {
                log()->error("PDInst{}: failed to get rebuild pd", instance);
                continue;
            }
            moved = moved || drive->rebuild_pos != position;
            rebuilt.push_back(std::move(drive));
        }
        if (moved && !pass_writes_durable(group, position)) return false;
        for (const auto& drive : rebuilt) {
            log()->debug("PD{}: rebuild {}/{}", drive->pd_id, position, total);
            if (position == total)
                drive->rebuild_done();
            else
                drive->update_rebuild_progress(position);
        }
        if (notifier) notifier->notify({luapi::LUMRA_PD, luapi::LUMRA_DG});
        if (position != total) return false;
        group.prepare_launch();
        for (const auto& drive : rebuilt) update_pd_config(*drive);
        save_and_notify();
        return true;
    }
    if (group.state == luapi::DGS_INIT || group.state == luapi::DGS_RESYNC) {
        if (!still_published()) return false;
        log()->debug("DG{}: {} {}/{}", group.dg_id,
                     group.state == luapi::DGS_INIT ? "init" : "resync", position, total);
        const bool moved =
            position == total || (!group.resync_restarted && group.sync_pos != position);
        if (moved && !pass_writes_durable(group, position)) return false;
        if (!group.resync_restarted) group.sync_pos = position;
        if (notifier) notifier->notify({luapi::LUMRA_DG});
        if (position != total) return false;
        group.finish_sync();
        group.prepare_launch();
        update_dg_config(group);
        save_and_notify();
        return true;
    }
    return false;
}

bool LumraService::replace_failed_members() {
    bool changed = false;
    for (auto& [dg_id, group] : dg_map) {
        if (group->state != luapi::DGS_DEGRADED && group->state != luapi::DGS_PARTIALLY_DEGRADED &&
            group->state != luapi::DGS_RECOVERY)
            continue;
        std::set<std::string> candidates;
        if (hotspares.find_candidates(dg_id, group->member_sectors(), candidates) < 0) continue;
        const auto members = group->members;  // replacing edits the group's list
        for (const auto& member : members) {
            if (candidates.empty()) break;
            if (pd_state_active(static_cast<int32_t>(member->state))) continue;
            auto spare_entry = pd_map.find(*candidates.begin());
            if (spare_entry == pd_map.end()) {
                candidates.erase(candidates.begin());
                continue;
            }
            std::shared_ptr<LumraPhysicalDrive> spare = spare_entry->second;
            log()->info("DG{}: replace failed PD{} with PD{}", dg_id, member->pd_id, spare->pd_id);
            if (group->replace_member(member, spare) < 0) {
                log()->error("Failed to replace PD {} with PD{}", member->pd_id, spare->pd_id);
                continue;
            }
            pds_to_prepare.push_back(spare);
            pds_to_release.push_back(member);
            hotspares.remove_spare(spare->guid);
            hotspares.save();
            update_pd_config(*member);
            update_dg_config(*group);
            save_and_notify();
            candidates.erase(candidates.begin());
            changed = true;
        }
    }
    return changed;
}

bool LumraService::check_smart_all() {
    if (worker_passes % 16 != 0) return false;
    bool changed = false;
    for (auto& [guid, drive] : pd_map) changed = drive->check_smart() || changed;
    return changed;
}

bool LumraService::handle_internal_io_failures() {
    bool changed = false;
    for (auto& [guid, drive] : pd_map) {
        if (!drive->io_failed) continue;
        if (drive->state != kPdsOnline && drive->state != kPdsRebuild &&
            drive->state != kPdsUnconfiguredGood)
            continue;
        // A drive the next cycle resets (its controller was disabled, so its metadata could
        // not be written meanwhile): the reset clears the failure when the drive comes up
        // again and takes the drive out when it does not.
        if (std::find(pds_to_prepare.begin(), pds_to_prepare.end(), drive) != pds_to_prepare.end())
            continue;
        log()->error("Failed to internal IO to PD{}; mark offline", drive->pd_id);
        if (drive->apply_marker(kPdmOffline) >= 0) drive->offline_for_io = true;
        pds_to_release.push_back(drive);
        update_pd_config(*drive);
        save_and_notify();
        changed = true;
    }
    return changed;
}

}  // namespace lumra
