// The consistency-check manager: when drive groups are checked, in which order and with which
// policy, and the record of the check under way. The GPU kernels do the checking; the manager
// hands them one group at a time (through the group's launch slot), follows their progress in
// the IPC page, turns their findings into events and keeps its settings and the current task
// in the configuration's CCConfig record. It has no lock: every caller holds the service mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lumraapi_private.pb.h"
#include "lumraapi_public.pb.h"
#include "lumraserver/core/event_db.h"
#include "lumraserver/drives/core_links.h"

class GPUDevice;
class LumraDriveGroup;

namespace lumra {

struct IPCPage;

// A virtual drive of a group as the manager sees it: where it lies in the group's blocks.
struct CcVirtualDrive {
    int32_t vd_id = 0;
    uint64_t block_offset = 0;
    uint64_t block_num = 0;
};

// What the manager reads of a drive group.
struct CcGroup {
    uint32_t mode = 0;   // DriveGroupMode
    uint32_t state = 0;  // DriveGroupState
    uint64_t sync_total_sectors = 0;
    int32_t data_drive_count = 0;
    std::vector<CcVirtualDrive> vds;

    // The virtual drive whose blocks hold the group block, or null.
    const CcVirtualDrive* find_vd_by_block(uint64_t block) const;
};

// The service's drive groups by id.
using CcGroupMap = std::map<int32_t, CcGroup>;

// The manager's view of the service's drive groups.
CcGroupMap cc_group_map(const std::map<int32_t, std::shared_ptr<LumraDriveGroup>>& groups);

class CCManager {
  public:
    // The process-wide manager over the configuration store's CCConfig (created when the
    // configuration has none), made on first use under the singleton lock; empty while there is
    // no configuration store.
    static std::shared_ptr<CCManager> instance();

    // A manager over the stored settings (owned by the configuration store, which keeps them
    // for the life of the process); cc_changed marks the consistency-check resource changed
    // for the resource-change notifier.
    CCManager(luapi::CCConfig* conf, std::function<void()> cc_changed);
    CCManager(const CCManager&) = delete;
    CCManager& operator=(const CCManager&) = delete;

    // Settings, for the describe handler and the resource snapshot.
    int schedule_mode() const { return schedule_mode_; }
    int64_t base_epoch() const { return base_epoch_; }
    int policy() const { return policy_; }
    const std::set<int>& excluded_dgs() const { return excluded_dgs_; }
    const luapi::CCTask& current_task() const { return task_; }

    // The next scheduled start: 0 for off and continuous, -1 for an unknown mode.
    int64_t next_schedule_epoch() const;

    // Store in the manager and in the configuration record; the caller saves.
    void set_schedule_mode(int mode, int64_t base_epoch);
    void set_policy(int policy);
    void set_excluded_dgs(const std::set<int>& dg_ids);

    // 0 started; -16 a task runs already; -2 no group qualifies. An empty request means every
    // group that is not excluded; a policy of 0 means the manager's policy.
    int start_manual_task(const std::set<int>& requested, int policy, const CcGroupMap& groups);
    // 0 stopped; -2 no task was running.
    int stop_current_task();
    // Overwrites the stored task with the live one (at shutdown, before the last save).
    void save_task();

    // What a group's launch slot carries: the running task's policy and the current
    // sub-task's group and position.
    CcCurrentSubTask current_sub_task() const;

    bool get_dg_cc_error(uint32_t dg_id) const;
    void set_dg_cc_error(uint32_t dg_id);
    void clear_dg_cc_error(uint32_t dg_id);

    // Takes the findings the kernels handed over. A batch of the current sub-task's group is
    // taken as a pass of the worker takes it (events, error count, the abort rules); a stop and
    // the service's shutdown take it before the task stops, as afterwards it would count for
    // nothing. A batch of a check that has ended (stopped, or moved on) is recorded for its
    // group and counts for no sub-task. `run_ended`: the kernels' run is over and the page names
    // no group under check any more. True when the findings ended the current sub-task.
    bool collect_findings(const CcGroupMap& groups, IPCPage* ipc_page, GPUDevice* gpu,
                          bool run_ended = false);

    // One pass of the worker thread: starts a scheduled task, or follows the running one
    // (GPU findings, group gone or inactive, progress, completion). True when the task
    // changed, so the caller saves, notifies and kicks the GPU thread. ipc_page and gpu may be
    // null while the GPU is not up (then nothing is read from it). `flush_group`, when given,
    // makes the rows the check of a group repaired durable on its members; a sub-task counts
    // as done only once it returned true.
    using GroupFlush = std::function<bool(int32_t dg_id)>;
    bool tick(const CcGroupMap& groups, IPCPage* ipc_page, GPUDevice* gpu,
              const GroupFlush& flush_group = {});

  private:
    static int64_t now();
    // Fills the task's sub-tasks in ascending group id. scheduled: the excluded set applies and
    // inactive groups are left out; manual: the requested set, or the excluded set when empty.
    void build_sub_tasks(const CcGroupMap& groups, bool scheduled, const std::set<int>& requested);
    void start_task(int policy);
    void start_next_sub_task(const CcGroupMap& groups);
    void end_sub_task(bool aborted, luapi::CCSubTask& sub_task, int32_t code,
                      const EventKeys* keys = nullptr);
    bool start_scheduled_task(const CcGroupMap& groups);
    bool follow_running_task(const CcGroupMap& groups, IPCPage* ipc_page,
                             const GroupFlush& flush_group);
    // Records the listed batch of the group as events; false when the list cannot be read.
    bool take_findings(uint32_t dg_id, const CcGroup& group, GPUDevice* gpu, uint32_t* count,
                       uint64_t* last);
    static void release_findings(IPCPage* ipc_page, GPUDevice* gpu, uint32_t count);
    void collect_ended_check(const CcGroupMap& groups, IPCPage* ipc_page, GPUDevice* gpu,
                             int16_t dg_id);
    void store_task();
    static void record_event(int32_t code, const EventKeys& keys);

    luapi::CCConfig* conf_;                   // owned by the configuration store
    std::shared_ptr<const void> conf_owner_;  // keeps that store while the manager lives
    std::function<void()> cc_changed_;
    int schedule_mode_ = 0;
    int64_t base_epoch_ = 0;
    int policy_ = 0;
    std::set<int> excluded_dgs_;
    luapi::CCTask task_;  // the live task; conf_->cur_task() is overwritten at transitions
    // The minute (seconds / 60) of the last scheduled start: one start per matching minute.
    int64_t last_scheduled_minute_ = -1;
};

}  // namespace lumra
