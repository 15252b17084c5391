/*
 * Steps a check task through its drive groups, one sub-task at a time. A task is a list of
 * sub-tasks that is built first, then started at index 0 and moved on by tick, which takes
 * findings before it starts a scheduled task or follows the running one. Progress comes from the
 * IPC page. The live task is copied whole into the configuration record at transitions, while
 * progress between them stays in memory.
 */
#include "lumraserver/core/cc_manager.h"

#include <chrono>

#include "lumraserver/core/cc_schedule.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/ipc_access.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace lumra {

namespace {

// A manual start does not ask this: an inactive group can be the first sub-task, and the next pass
// then aborts it.
bool cc_may_run(uint32_t state) {
    return state == luapi::DGS_OPTIMAL || state == luapi::DGS_PARTIALLY_DEGRADED;
}

EventKeys dg_keys(uint32_t dg_id) { return {{"dg_id", std::to_string(dg_id)}}; }

}  // namespace

const CcVirtualDrive* CcGroup::find_vd_by_block(uint64_t block) const {
    // The first test keeps the subtraction from wrapping, and comparing the difference avoids
    // overflow in offset + size. With offset 100 and size 50, block 149 gives 49 and matches, 150
    // gives 50 and does not. A drive of size 0 matches no block.
    for (const CcVirtualDrive& vd : vds)
        if (block >= vd.block_offset && block - vd.block_offset < vd.block_num) return &vd;
    return nullptr;
}

CCManager::CCManager(luapi::CCConfig* conf, std::function<void()> cc_changed)
    : conf_(conf), cc_changed_(std::move(cc_changed)) {
    schedule_mode_ = conf_->schedule_mode();
    base_epoch_ = static_cast<int64_t>(conf_->base_epoch());
    policy_ = conf_->policy();
    if (policy_ == luapi::CCP_NONE) {
        policy_ = luapi::CCP_STOP_ON_ERROR;
        conf_->set_policy(luapi::CCP_STOP_ON_ERROR);
    }
    excluded_dgs_.insert(conf_->excluded_dgs().begin(), conf_->excluded_dgs().end());
    task_ = conf_->cur_task();
    // A stored running task continues at its sub-task and position; one whose index names no
    // sub-task cannot, and counts as ended.
    if (task_.running() && (task_.cur_idx() < 0 || task_.cur_idx() >= task_.sub_tasks_size())) {
        // With one sub-task, index 1 is already out of range. Ending such a task here lets
        // follow_running_task index the list without a check of its own.
        log()->warn("Stored CC task has no sub-task {}; treated as ended", task_.cur_idx());
        task_.set_running(false);
        store_task();
    }
    log()->debug("CCManager initialized");
}

int64_t CCManager::now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock::system_now().time_since_epoch())
        .count();
}

int64_t CCManager::next_schedule_epoch() const {
    return cc_next_schedule_epoch(schedule_mode_, base_epoch_, now());
}

void CCManager::set_schedule_mode(int mode, int64_t base_epoch) {
    schedule_mode_ = mode;
    base_epoch_ = base_epoch;
    conf_->set_schedule_mode(static_cast<luapi::CCScheduleMode>(mode));
    conf_->set_base_epoch(static_cast<uint64_t>(base_epoch));
}

void CCManager::set_policy(int policy) {
    policy_ = policy;
    conf_->set_policy(static_cast<luapi::CCPolicy>(policy));
}

void CCManager::set_excluded_dgs(const std::set<int>& dg_ids) {
    excluded_dgs_ = dg_ids;
    // Adding appends, so the old ids must go first. The set leaves the stored ids ascending and
    // without duplicates.
    conf_->clear_excluded_dgs();
    for (int id : excluded_dgs_) conf_->add_excluded_dgs(static_cast<uint32_t>(id));
}

bool CCManager::get_dg_cc_error(uint32_t dg_id) const {
    auto it = conf_->dg_cc_error().find(dg_id);
    // A missing entry and a stored false both mean no error, as clearing writes false and does not
    // erase. Using find keeps this read from adding entries.
    return it != conf_->dg_cc_error().end() && it->second;
}

void CCManager::set_dg_cc_error(uint32_t dg_id) { (*conf_->mutable_dg_cc_error())[dg_id] = true; }

void CCManager::clear_dg_cc_error(uint32_t dg_id) {
    (*conf_->mutable_dg_cc_error())[dg_id] = false;
}

CcCurrentSubTask CCManager::current_sub_task() const {
    CcCurrentSubTask current;
    current.running = task_.running();
    current.policy = static_cast<uint8_t>(task_.policy());
    // This is also called with no task running, when the list may be empty. Group and position
    // then keep their defaults, although the policy is still copied.
    if (task_.running() && task_.cur_idx() >= 0 && task_.cur_idx() < task_.sub_tasks_size()) {
        const luapi::CCSubTask& sub_task = task_.sub_tasks(task_.cur_idx());
        current.dg_id = static_cast<int32_t>(sub_task.dg_id());
        current.cur_pos = sub_task.cur_pos();
    }
    return current;
}

void CCManager::store_task() { *conf_->mutable_cur_task() = task_; }

void CCManager::save_task() { store_task(); }

void CCManager::record_event(int32_t code, const EventKeys& keys) {
    // Without an event database the event is dropped and the check goes on.
    if (auto db = LumraEventDB::instance()) db->insert_event(static_cast<uint64_t>(code), keys);
}

// Callers make sure that no task is running, since the old list is cleared even when no group
// qualifies. The loop goes over existing groups, so requested ids that match none are ignored.
void CCManager::build_sub_tasks(const CcGroupMap& groups, bool scheduled,
                                const std::set<int>& requested) {
    task_.clear_sub_tasks();
    for (const auto& [dg_id, group] : groups) {
        if (group.mode == luapi::DGM_RAID0) {
            log()->debug("DG{}: CC cannot run on RAID0", dg_id);
            continue;
        }
        // A non-empty manual request overrides the exclusion: with group 2 excluded, a request for
        // 2 still checks it. RAID 0 was dropped above and cannot be forced.
        if (!scheduled && !requested.empty()) {
            if (!requested.count(dg_id)) {
                log()->debug("DG{}: not included in manual CC", dg_id);
                continue;
            }
        } else if (excluded_dgs_.count(dg_id)) {
            log()->debug("DG{}: excluded from CC", dg_id);
            continue;
        }
        // A scheduled check of a group that cannot be checked would only be aborted on the
        // next pass, and started again in the same minute.
        if (scheduled && !cc_may_run(group.state)) {
            log()->debug("DG{}: {}, left out of scheduled CC", dg_id,
                         dg_state_to_string(static_cast<int32_t>(group.state)));
            continue;
        }
        luapi::CCSubTask* sub_task = task_.add_sub_tasks();
        sub_task->set_dg_id(static_cast<uint32_t>(dg_id));
        sub_task->set_end_pos(group.sync_total_sectors);
    }
}

// Needs at least one sub-task, because the first is started here; both callers test for an empty
// list.
void CCManager::start_task(int policy) {
    log()->info("Scheduling new CC task");
    const int64_t t = now();
    // A task must check something: no policy means the default one.
    if (policy == luapi::CCP_NONE) policy = luapi::CCP_STOP_ON_ERROR;
    task_.set_running(true);
    task_.set_started_epoch(t);
    task_.set_end_epoch(0);
    task_.set_policy(static_cast<luapi::CCPolicy>(policy));
    task_.set_cur_idx(0);
    task_.mutable_sub_tasks(0)->set_started_epoch(t);
    store_task();
    record_event(20027, dg_keys(task_.sub_tasks(0).dg_id()));
}

// Changes only the live task; the caller stores it, directly or through start_next_sub_task.
// Without keys the event carries just the group id.
void CCManager::end_sub_task(bool aborted, luapi::CCSubTask& sub_task, int32_t code,
                             const EventKeys* keys) {
    sub_task.set_end_epoch(now());
    sub_task.set_aborted(aborted);
    record_event(code, keys ? *keys : dg_keys(sub_task.dg_id()));
}

void CCManager::start_next_sub_task(const CcGroupMap& groups) {
    // The index moves only when a runnable group is found. With groups 1, 2 and 3 and group 2
    // degraded, it goes from 0 to 2 in one call.
    for (int i = task_.cur_idx() + 1; i < task_.sub_tasks_size(); ++i) {
        luapi::CCSubTask& sub_task = *task_.mutable_sub_tasks(i);
        // Set before the group is looked up, so a skipped group also gets a start time and a start
        // event ahead of its abort event.
        sub_task.set_started_epoch(now());
        record_event(20027, dg_keys(sub_task.dg_id()));
        auto group = groups.find(static_cast<int32_t>(sub_task.dg_id()));
        if (group == groups.end()) {
            end_sub_task(true, sub_task, 20012);
            continue;
        }
        if (cc_may_run(group->second.state)) {
            task_.set_running(true);
            task_.set_cur_idx(i);
            store_task();
            return;
        }
        const EventKeys keys = {
            {"dg_id", std::to_string(sub_task.dg_id())},
            {"dg_st", dg_state_to_string(static_cast<int32_t>(group->second.state))}};
        end_sub_task(true, sub_task, 20014, &keys);
    }
    task_.set_running(false);
    task_.set_end_epoch(now());
    store_task();
    log()->info("CC task finished");
}

int CCManager::start_manual_task(const std::set<int>& requested, int policy,
                                 const CcGroupMap& groups) {
    // Must come before the build, which would wipe the running task's list.
    if (task_.running()) return -kEBUSY;
    if (policy == luapi::CCP_NONE) policy = policy_;
    build_sub_tasks(groups, false, requested);
    if (task_.sub_tasks_size() == 0) return -kENOENT;
    start_task(policy);
    return 0;
}

int CCManager::stop_current_task() {
    if (!task_.running()) return -kENOENT;
    task_.set_running(false);
    // A finished sub-task has an end time and a waiting one has no start time, so just the one
    // under way is aborted and reported.
    for (luapi::CCSubTask& sub_task : *task_.mutable_sub_tasks())
        if (sub_task.started_epoch() > 0 && sub_task.end_epoch() == 0)
            end_sub_task(true, sub_task, 20011);
    task_.clear_sub_tasks();
    task_.set_end_epoch(now());
    store_task();
    return 0;
}

bool CCManager::start_scheduled_task(const CcGroupMap& groups) {
    const int64_t t = now();
    if (!cc_schedule_matches(schedule_mode_, base_epoch_, t)) return false;
    if (groups.empty() || t / 60 == last_scheduled_minute_) return false;
    build_sub_tasks(groups, true, {});
    if (task_.sub_tasks_size() == 0) return false;
    // Noted only once a task really starts, so a group that becomes active later in the same
    // minute can still trigger it. Seconds 120 to 179 all give minute 2.
    last_scheduled_minute_ = t / 60;
    start_task(policy_);
    return true;
}

// Needs a running task with a valid index. False tells the caller there is no transition to save,
// even if the position moved.
bool CCManager::follow_running_task(const CcGroupMap& groups, IPCPage* ipc_page,
                                    const GroupFlush& flush_group) {
    luapi::CCSubTask& sub_task = *task_.mutable_sub_tasks(task_.cur_idx());
    const int32_t dg_id = static_cast<int32_t>(sub_task.dg_id());
    auto group = groups.find(dg_id);
    if (group == groups.end()) {
        end_sub_task(true, sub_task, 20012);
        start_next_sub_task(groups);
        return true;
    }
    if (!cc_may_run(group->second.state)) {
        const EventKeys keys = {
            {"dg_id", std::to_string(dg_id)},
            {"dg_st", dg_state_to_string(static_cast<int32_t>(group->second.state))}};
        end_sub_task(true, sub_task, 20014, &keys);
        start_next_sub_task(groups);
        return true;
    }
    // Placed after the group tests, so a vanished or inactive group ends its sub-task even while
    // the GPU is down.
    if (!ipc_page) return false;
    const int16_t gpu_dg_id = ipc_load(ipc_page->rebuilding_dg_id);
    if (gpu_dg_id < 0 || gpu_dg_id != dg_id) return false;  // not begun on this group yet

    // Both values are read between two loads of the group id and used only if the loads agree.
    const uint64_t position = ipc_load(ipc_page->bg_pos);
    const uint64_t end = ipc_load(ipc_page->bg_end);
    // The GPU may have moved on to another group's pass meanwhile.
    if (ipc_load(ipc_page->rebuilding_dg_id) != gpu_dg_id) return false;
    sub_task.set_cur_pos(position);
    log()->debug("DG{}: CC progress {}/{}", gpu_dg_id, position, end);
    // A position past the end also counts as done, for example 8008 of 8000.
    if (position < end) {
        if (cc_changed_) cc_changed_();
        return false;
    }
    // Repairs may still sit in the members' write caches: the check is not recorded as done
    // before they are on the media (a later pass tries again).
    if (flush_group && !flush_group(dg_id)) return false;
    end_sub_task(false, sub_task, 20030);
    // Reaching the end clears the error flag; the aborting paths above leave it as it is.
    clear_dg_cc_error(static_cast<uint32_t>(dg_id));
    start_next_sub_task(groups);
    return true;
}

bool CCManager::tick(const CcGroupMap& groups, IPCPage* ipc_page, GPUDevice* gpu,
                     const GroupFlush& flush_group) {
    // Findings go first: completion would move the task on, and the batch would then count for no
    // sub-task.
    if (collect_findings(groups, ipc_page, gpu)) return true;
    if (!task_.running()) return start_scheduled_task(groups);
    return follow_running_task(groups, ipc_page, flush_group);
}

}  // namespace lumra
