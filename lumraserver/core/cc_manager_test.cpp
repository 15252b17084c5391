/*
 * Drives the manager through whole tasks by setting what the GPU reports in the page, moving the
 * clock and calling tick by hand. Tests fill the configuration record before they first call
 * manager(), because construction reads it. They then compare the live task, the stored record and
 * the recorded events, which differ on purpose between transitions. The last test uses the
 * process-wide instance with the real configuration store and notifier.
 */
#include "lumraserver/core/cc_manager.h"

#include <gtest/gtest.h>

#include "lumraserver/core/cc_test_support.h"
#include "lumraserver/core/config_store.h"
#include "lumraserver/core/resource_update_notifier.h"

namespace lumra {
namespace {

using test::cc_group;
using Events = std::vector<std::pair<int32_t, EventKeys>>;

class CcManagerTest : public test::CcTest {
  protected:
    void SetUp() override {
        // Schedule expectations are written as times of day, so the local zone is pinned to UTC.
        // The C library takes up the changed variable through tzset.
        setenv("TZ", "UTC0", 1);
        tzset();
        CcTest::SetUp();
    }
    void TearDown() override {
        CcTest::TearDown();
        unsetenv("TZ");
        tzset();
    }
    // Three mirrors, ids 1 to 3.
    static CcGroupMap three_groups() {
        // Group 3 has a size of its own, 9000, by which a test can recognise its end position.
        return {{1, cc_group(luapi::DGM_RAID1)},
                {2, cc_group(luapi::DGM_RAID10)},
                {3, cc_group(luapi::DGM_RAID5, luapi::DGS_OPTIMAL, 9000, 2)}};
    }
    // Reports position 100 of 100, which ends the current sub-task, so dg_id must be the current
    // group. The page keeps naming that group afterwards; later ticks ignore it because the task
    // has moved on. A failed assertion leaves only this helper, not the calling test.
    void complete(int16_t dg_id, CcGroupMap& groups) {
        gpu_checks(dg_id, 100, 100);
        ASSERT_TRUE(manager().tick(groups, &page_, nullptr));
    }
};

TEST_F(CcManagerTest, CreationFixesANoPolicyAndEndsATaskItCannotResume) {
    conf_.set_policy(luapi::CCP_NONE);
    conf_.add_excluded_dgs(5);
    conf_.add_excluded_dgs(2);
    conf_.mutable_cur_task()->set_running(true);
    // Index 1 with a single sub-task points past the list, so the task cannot be resumed.
    conf_.mutable_cur_task()->set_cur_idx(1);
    conf_.mutable_cur_task()->add_sub_tasks()->set_dg_id(1);
    // The first call to manager() builds it from the record filled above.
    EXPECT_EQ(manager().policy(), luapi::CCP_STOP_ON_ERROR);
    EXPECT_EQ(conf_.policy(), luapi::CCP_STOP_ON_ERROR);
    // The ids were stored as 5, 2 and come back sorted from the set.
    EXPECT_EQ(manager().excluded_dgs(), (std::set<int>{2, 5}));
    EXPECT_FALSE(manager().current_task().running());
    EXPECT_FALSE(conf_.cur_task().running());
    EXPECT_TRUE(log_.has("debug CCManager initialized"));
}

TEST_F(CcManagerTest, StoredRunningTaskResumesAtItsSubTask) {
    luapi::CCTask& stored = *conf_.mutable_cur_task();
    stored.set_running(true);
    stored.set_cur_idx(1);
    stored.set_policy(luapi::CCP_AUTO_FIX);
    stored.add_sub_tasks()->set_dg_id(1);
    luapi::CCSubTask& second = *stored.add_sub_tasks();
    second.set_dg_id(2);
    second.set_cur_pos(500);
    second.set_started_epoch(kStartEpoch - 100);
    second.set_end_pos(1000);
    CcGroupMap groups = three_groups();
    EXPECT_TRUE(manager().current_task().running());
    EXPECT_EQ(manager().current_task().sub_tasks(1).cur_pos(), 500u);

    // 600 of 1000 is plain progress: the live task takes it, the tick returns false and the record
    // keeps 500 until save_task copies the task.
    gpu_checks(2, 600, 1000);
    EXPECT_FALSE(manager().tick(groups, &page_, nullptr));
    EXPECT_EQ(manager().current_task().sub_tasks(1).cur_pos(), 600u);
    EXPECT_EQ(conf_.cur_task().sub_tasks(1).cur_pos(), 500u);  // stored at the next transition
    manager().save_task();
    EXPECT_EQ(conf_.cur_task().sub_tasks(1).cur_pos(), 600u);
}

// Group 2 is excluded in each case. Group 3 is degraded yet still listed, because a manual start
// does not look at the state.
TEST_F(CcManagerTest, ManualStartChoosesTheGroups) {
    const CcGroupMap groups = {{0, cc_group(luapi::DGM_RAID0)},
                               {1, cc_group(luapi::DGM_RAID1)},
                               {2, cc_group(luapi::DGM_RAID5, luapi::DGS_OPTIMAL, 4000, 2)},
                               {3, cc_group(luapi::DGM_RAID10, luapi::DGS_DEGRADED)}};
    struct Case {
        const char* name;
        std::set<int> requested;
        int result;
        std::vector<uint32_t> sub_tasks;
    };
    const Case cases[] = {
        {"all but the excluded", {}, 0, {1, 3}},
        {"an excluded group when asked for", {2}, 0, {2}},
        {"named groups, unknown ids ignored", {7, 2, 1}, 0, {1, 2}},
        {"only RAID 0", {0}, -2, {}},
        {"no such group", {7}, -2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Record and manager are both renewed for each case; a task left running by the previous
        // one would make the next start return -16.
        conf_.Clear();
        manager_.reset();
        log_.clear();
        manager().set_excluded_dgs({2});
        EXPECT_EQ(manager().start_manual_task(c.requested, 0, groups), c.result);
        EXPECT_EQ(sub_task_groups(manager().current_task()), c.sub_tasks);
        EXPECT_EQ(manager().current_task().running(), c.result == 0);
        // The RAID 0 test comes before the request filter, so group 0 is refused for its mode even
        // when it is named.
        if (c.requested.count(0)) {
            EXPECT_TRUE(log_.has("debug DG0: CC cannot run on RAID0")) << log_.text();
        }
    }
}

TEST_F(CcManagerTest, ManualStartRecordsTheFirstSubTaskAndStoresTheTask) {
    CcGroupMap groups = three_groups();
    // The request names 3 before 1, but sub-tasks follow the group map, so 1 is checked first.
    ASSERT_EQ(manager().start_manual_task({3, 1}, luapi::CCP_AUTO_FIX, groups), 0);
    EXPECT_TRUE(log_.has("info Scheduling new CC task"));
    const luapi::CCTask& task = manager().current_task();
    EXPECT_TRUE(task.running());
    EXPECT_EQ(task.policy(), luapi::CCP_AUTO_FIX);
    EXPECT_EQ(task.cur_idx(), 0);
    EXPECT_EQ(task.started_epoch(), kStartEpoch);
    EXPECT_EQ(task.end_epoch(), 0);
    ASSERT_EQ(sub_task_groups(task), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(task.sub_tasks(0).started_epoch(), kStartEpoch);
    // Only the first sub-task has begun; zero marks one that still waits.
    EXPECT_EQ(task.sub_tasks(1).started_epoch(), 0);
    EXPECT_EQ(task.sub_tasks(1).end_pos(), 9000u);
    // A start is a transition, so the record must already equal the live task.
    EXPECT_EQ(conf_.cur_task().SerializeAsString(), task.SerializeAsString());
    EXPECT_EQ(events(), (Events{{20027, {{"dg_id", "1"}}}}));
    // The refusal comes before the list is rebuilt, so the running task keeps groups 1 and 3.
    EXPECT_EQ(manager().start_manual_task({2}, 0, groups), -16);
    EXPECT_EQ(sub_task_groups(manager().current_task()), (std::vector<uint32_t>{1, 3}));
}

// Two fallbacks are covered: a request without a policy takes the manager's, and if that is none
// as well, the task gets stop-on-error.
TEST_F(CcManagerTest, ManualPolicyDefaultsToTheManagersAndNeverToNone) {
    const CcGroupMap groups = three_groups();
    manager().set_policy(luapi::CCP_AUTO_FIX);
    ASSERT_EQ(manager().start_manual_task({}, 0, groups), 0);
    EXPECT_EQ(manager().current_task().policy(), luapi::CCP_AUTO_FIX);
    ASSERT_EQ(manager().stop_current_task(), 0);

    // Only construction replaces a stored none; the setter keeps it, so the start has to handle
    // it.
    manager().set_policy(luapi::CCP_NONE);  // the API stores any value
    EXPECT_EQ(conf_.policy(), luapi::CCP_NONE);
    ASSERT_EQ(manager().start_manual_task({}, 0, groups), 0);
    EXPECT_EQ(manager().current_task().policy(), luapi::CCP_STOP_ON_ERROR);
}

TEST_F(CcManagerTest, ProgressFollowsTheGpuUntilEveryGroupIsDone) {
    CcGroupMap groups = three_groups();
    groups.erase(3);
    // Set beforehand to show that a completed check clears it.
    manager().set_dg_cc_error(1);
    ASSERT_EQ(manager().start_manual_task({}, 0, groups), 0);

    EXPECT_FALSE(manager().tick(groups, &page_, nullptr));  // the GPU has not begun
    // The page names group 2 while group 1 is current, so neither the position nor the change
    // count moves.
    gpu_checks(2, 50, 8000);                                // another group than the current
    EXPECT_FALSE(manager().tick(groups, &page_, nullptr));
    EXPECT_EQ(manager().current_task().sub_tasks(0).cur_pos(), 0u);
    EXPECT_EQ(cc_changes_, 0);

    gpu_checks(1, 300, 8000);
    // Progress returns false, as there is nothing to save, yet it still reports the resource as
    // changed.
    EXPECT_FALSE(manager().tick(groups, &page_, nullptr));
    EXPECT_EQ(manager().current_task().sub_tasks(0).cur_pos(), 300u);
    EXPECT_EQ(cc_changes_, 1);
    EXPECT_TRUE(log_.has("debug DG1: CC progress 300/8000"));

    // Moves the clock so that end times can be told from start times.
    advance_seconds(60);
    gpu_checks(1, 8008, 8000);  // past the end counts as done
    EXPECT_TRUE(manager().tick(groups, &page_, nullptr));
    EXPECT_FALSE(manager().get_dg_cc_error(1));
    const luapi::CCTask& task = manager().current_task();
    EXPECT_EQ(task.cur_idx(), 1);
    EXPECT_EQ(task.sub_tasks(0).end_epoch(), kStartEpoch + 60);
    EXPECT_FALSE(task.sub_tasks(0).aborted());
    EXPECT_EQ(task.sub_tasks(1).started_epoch(), kStartEpoch + 60);
    // Moving to the next group is a transition and reaches the record at once, unlike the progress
    // before it.
    EXPECT_EQ(conf_.cur_task().cur_idx(), 1);

    complete(2, groups);
    EXPECT_FALSE(manager().current_task().running());
    EXPECT_EQ(manager().current_task().end_epoch(), kStartEpoch + 60);
    EXPECT_FALSE(conf_.cur_task().running());
    EXPECT_TRUE(log_.has("info CC task finished"));
    EXPECT_EQ(event_codes(), (std::vector<int32_t>{20027, 20030, 20027, 20030}));
    EXPECT_FALSE(manager().tick(groups, &page_, nullptr));  // nothing scheduled
}

TEST_F(CcManagerTest, GroupThatIsInactiveWhenItsTurnComesIsSkipped) {
    CcGroupMap groups = three_groups();
    ASSERT_EQ(manager().start_manual_task({}, 0, groups), 0);
    // Changed after the list was built, so the group is found inactive only when its turn comes.
    groups[2].state = luapi::DGS_DEGRADED;
    // One tick finishes group 1, starts and aborts group 2 and starts group 3, which takes the
    // index from 0 straight to 2.
    complete(1, groups);
    EXPECT_EQ(events(), (Events{{20027, {{"dg_id", "1"}}},
                                {20030, {{"dg_id", "1"}}},
                                {20027, {{"dg_id", "2"}}},
                                {20014, {{"dg_id", "2"}, {"dg_st", "degraded"}}},
                                {20027, {{"dg_id", "3"}}}}));
    const luapi::CCTask& task = manager().current_task();
    EXPECT_EQ(task.cur_idx(), 2);
    EXPECT_TRUE(task.sub_tasks(1).aborted());
    EXPECT_TRUE(task.running());
}

TEST_F(CcManagerTest, GroupThatGoesAwayOrLeavesTheActiveStatesEndsItsSubTask) {
    CcGroupMap groups = three_groups();
    groups.erase(3);
    ASSERT_EQ(manager().start_manual_task({}, 0, groups), 0);
    forget_events();
    // The current group disappears without any GPU progress; the next tick must notice this from
    // the map alone.
    groups.erase(1);
    EXPECT_TRUE(manager().tick(groups, &page_, nullptr));
    groups[2].state = luapi::DGS_FAILED;
    // Group 2 was the last sub-task, so aborting it also ends the task.
    EXPECT_TRUE(manager().tick(groups, &page_, nullptr));
    EXPECT_EQ(events(), (Events{{20012, {{"dg_id", "1"}}},
                                {20027, {{"dg_id", "2"}}},
                                {20014, {{"dg_id", "2"}, {"dg_st", "failed"}}}}));
    EXPECT_FALSE(manager().current_task().running());
    EXPECT_TRUE(manager().current_task().sub_tasks(0).aborted());
}

TEST_F(CcManagerTest, StopAbortsOnlyTheRunningSubTaskAndDropsTheList) {
    CcGroupMap groups = three_groups();
    EXPECT_EQ(manager().stop_current_task(), -2);
    ASSERT_EQ(manager().start_manual_task({}, 0, groups), 0);
    // Leaves one finished and one running sub-task and one that never started, so the stop can be
    // seen to report group 2 alone.
    complete(1, groups);
    forget_events();
    advance_seconds(5);
    ASSERT_EQ(manager().stop_current_task(), 0);
    EXPECT_EQ(events(), (Events{{20011, {{"dg_id", "2"}}}}));
    EXPECT_FALSE(conf_.cur_task().running());
    // The list is dropped from the record too, so a stopped task cannot be resumed.
    EXPECT_EQ(conf_.cur_task().sub_tasks_size(), 0);
    EXPECT_EQ(conf_.cur_task().end_epoch(), kStartEpoch + 5);
    EXPECT_EQ(manager().stop_current_task(), -2);
}

TEST_F(CcManagerTest, ScheduledTaskStartsOncePerMatchingMinuteWithTheActiveGroups) {
    CcGroupMap groups = {{1, cc_group(luapi::DGM_RAID1)},
                         {2, cc_group(luapi::DGM_RAID5, luapi::DGS_OPTIMAL, 4000, 2)},
                         {3, cc_group(luapi::DGM_RAID6, luapi::DGS_DEGRADED, 4000, 2)},
                         {4, cc_group(luapi::DGM_RAID0)}};
    const int64_t base = kStartEpoch - 20;  // 22:13:00, today
    manager().set_schedule_mode(luapi::CCS_DAILY, base);
    manager().set_excluded_dgs({2});
    manager().set_policy(luapi::CCP_AUTO_FIX);
    EXPECT_EQ(conf_.schedule_mode(), luapi::CCS_DAILY);
    EXPECT_EQ(conf_.base_epoch(), uint64_t(base));
    EXPECT_EQ(manager().next_schedule_epoch(), base - 13 * 60 + 24 * 3600);  // tomorrow 22:00

    // An empty map is turned away before the minute is noted, so the next tick in the same minute
    // can still start.
    EXPECT_FALSE(manager().tick({}, &page_, nullptr));  // no groups
    ASSERT_TRUE(manager().tick(groups, &page_, nullptr));
    // Group 2 is excluded, 3 is degraded and 4 is RAID 0, which leaves only group 1.
    EXPECT_EQ(sub_task_groups(manager().current_task()), (std::vector<uint32_t>{1}));
    EXPECT_EQ(manager().current_task().policy(), luapi::CCP_AUTO_FIX);
    EXPECT_TRUE(log_.has("debug DG2: excluded from CC"));
    EXPECT_TRUE(log_.has("debug DG4: CC cannot run on RAID0"));

    complete(1, groups);  // done within the same minute
    // From 22:13:20 to 22:13:50 is still the same minute, so the finished task is not started
    // again.
    advance_seconds(30);
    EXPECT_FALSE(manager().tick(groups, &page_, nullptr));
    EXPECT_FALSE(manager().current_task().running());

    // Together with the 30 seconds above this makes exactly one day, back at 22:13:20.
    advance_seconds(24 * 3600 - 30);  // the same minute a day later
    ASSERT_TRUE(manager().tick(groups, &page_, nullptr));
    EXPECT_EQ(event_codes(), (std::vector<int32_t>{20027, 20030, 20027}));
}

TEST_F(CcManagerTest, ScheduleNeverStartsBeforeItsBaseOrWithoutAnActiveGroup) {
    CcGroupMap groups = {{1, cc_group(luapi::DGM_RAID1, luapi::DGS_DEGRADED)}};
    manager().set_schedule_mode(luapi::CCS_CONTINUOUSLY, kStartEpoch);
    // The schedule matches, but the degraded group leaves the list empty. No event may be
    // recorded, however often the worker passes.
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(manager().tick(groups, &page_, nullptr));
        advance_seconds(1);
    }
    EXPECT_TRUE(event_codes().empty());

    groups[1].state = luapi::DGS_OPTIMAL;
    // The group is active now, so only the base an hour ahead holds the start back.
    manager().set_schedule_mode(luapi::CCS_CONTINUOUSLY, kStartEpoch + 3600);
    EXPECT_EQ(manager().next_schedule_epoch(), 0);
    EXPECT_FALSE(manager().tick(groups, &page_, nullptr));
    manager().set_schedule_mode(luapi::CCS_HOURLY, kStartEpoch + 3600);
    EXPECT_EQ(manager().next_schedule_epoch(), kStartEpoch + 3600);
    EXPECT_FALSE(manager().tick(groups, &page_, nullptr));
    // The passes above took 3 seconds, so the clock now stands 3 seconds after the base and within
    // its minute.
    advance_seconds(3600);
    EXPECT_TRUE(manager().tick(groups, &page_, nullptr));
}

TEST_F(CcManagerTest, GroupErrorFlagsAndExcludedGroupsAreStored) {
    EXPECT_FALSE(manager().get_dg_cc_error(4));
    manager().set_dg_cc_error(4);
    EXPECT_TRUE(manager().get_dg_cc_error(4));
    EXPECT_TRUE(conf_.dg_cc_error().at(4));
    manager().clear_dg_cc_error(4);
    EXPECT_FALSE(manager().get_dg_cc_error(4));
    // The entry stays in the map as false; at() needs the key to be present.
    EXPECT_FALSE(conf_.dg_cc_error().at(4));

    // The set orders the ids, so they are stored as 3, 5, 9.
    manager().set_excluded_dgs({9, 3, 5});
    EXPECT_EQ(std::vector<uint32_t>(conf_.excluded_dgs().begin(), conf_.excluded_dgs().end()),
              (std::vector<uint32_t>{3, 5, 9}));
    manager().set_excluded_dgs({});
    EXPECT_EQ(conf_.excluded_dgs_size(), 0);
}

// Records the notices of the resource-change notifier.
class NoticeRecorder : public ResourceUpdateListener {
  public:
    // Collects the types of all notices in one list, so an extra notice would show up in the
    // comparison.
    void OnResourceChange(luapi::ResourceChangeInfo info) override {
        for (int type : info.types()) types.push_back(type);
    }
    void Cancel() override {}
    std::vector<int> types;
};

TEST_F(CcManagerTest, ProcessManagerWorksOnTheStoredSettingsAndTellsTheNotifier) {
    auto store = LumraConfig::instance();
    ASSERT_TRUE(store) << log_.text();
    // The record does not exist yet; the first call to instance() creates it inside the store.
    EXPECT_FALSE(store->message().has_cc_conf());
    auto cc = CCManager::instance();
    ASSERT_TRUE(cc);
    EXPECT_EQ(CCManager::instance(), cc);
    EXPECT_EQ(store->message().cc_conf().policy(), luapi::CCP_STOP_ON_ERROR);  // written back

    CcGroupMap groups = three_groups();
    ASSERT_EQ(cc->start_manual_task({1}, 0, groups), 0);
    // The manager works on the store's own record, so the start shows there without a separate
    // write.
    EXPECT_TRUE(store->message().cc_conf().cur_task().running());

    auto notifier = ResourceUpdateNotifier::instance();
    NoticeRecorder recorder;
    // The recorder lives on the stack and must be removed again before the test ends.
    notifier->add_listener(&recorder);
    // 10 of 100 is progress only: the tick returns false but still notifies, and ResourceNotifier
    // is then run by hand to deliver the notice.
    gpu_checks(1, 10, 100);
    EXPECT_FALSE(cc->tick(groups, &page_, nullptr));
    notifier->ResourceNotifier();
    notifier->remove_listener(&recorder);
    EXPECT_EQ(recorder.types, (std::vector<int>{luapi::LUMRA_CC}));

    // Released with the process: the next manager is made anew from the store.
    std::weak_ptr<CCManager> old = cc;
    // Gives up the test's own references, so that the pointer released by the cleaner is the last
    // one and the weak pointer can expire.
    cc.reset();
    store.reset();
    cleaner_.run();
    EXPECT_TRUE(old.expired());
}

}  // namespace
}  // namespace lumra
