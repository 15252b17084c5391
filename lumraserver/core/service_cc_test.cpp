// The consistency-check calls through gRPC on loopback against a started service on the
// simulated host: the settings as set, described and saved in the configuration file; manual
// checks of real drive groups started and stopped with the refusals and their texts; the
// worker thread starting a scheduled check.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "cc_manager.h"
#include "handlers_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/ipc_access.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"

namespace lumra {
namespace {

using grpc::StatusCode;
using Stub = luapi::LumraAPIPublic::Stub;

int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock::system_now().time_since_epoch())
        .count();
}

// Six NVMe drives of 1 TiB after their 64 MiB metadata areas, on sparse backing files.
constexpr uint64_t kLargeNamespace = (1ull << 40) + (64ull << 20);
class CheckApi : public test::NvmeMachine<6, kLargeNamespace>, public test::HandlerHost {
  protected:
    luapi::CCDescribeReply describe_cc() {
        luapi::CCDescribeReply reply;
        grpc::Status st = call(&Stub::CCDescribe, luapi::Void(), &reply);
        EXPECT_TRUE(st.ok()) << st.error_message();
        EXPECT_EQ(reply.cur_tasks_size(), 1);
        return reply;
    }
    luapi::CCTask task() {
        luapi::CCDescribeReply reply = describe_cc();
        return reply.cur_tasks().count(0) ? reply.cur_tasks().at(0) : luapi::CCTask();
    }
    grpc::Status exclude(std::vector<uint32_t> ids) {
        luapi::CCSetExcludedDGsRequest request;
        for (uint32_t id : ids) request.add_dg_ids(id);
        luapi::Void reply;
        return call(&Stub::CCSetExcludedDGs, request, &reply);
    }
    grpc::Status set_policy(luapi::CCPolicy policy) {
        luapi::CCSetPolicyRequest request;
        request.set_policy(policy);
        luapi::Void reply;
        return call(&Stub::CCSetPolicy, request, &reply);
    }
    grpc::Status set_schedule(int mode, uint64_t base) {
        luapi::CCSetScheduleModeRequest request;
        request.set_mode(static_cast<luapi::CCScheduleMode>(mode));
        request.set_base_epoch(base);
        luapi::Void reply;
        return call(&Stub::CCSetScheduleMode, request, &reply);
    }
    grpc::Status start(std::vector<uint32_t> ids, luapi::CCPolicy policy = luapi::CCP_NONE) {
        luapi::CCStartManualTaskRequest request;
        for (uint32_t id : ids) request.add_dg_ids(id);
        request.set_policy(policy);
        luapi::Void reply;
        return call(&Stub::CCStartManualTask, request, &reply);
    }
    grpc::Status stop() {
        luapi::Void request, reply;
        return call(&Stub::CCStopCurrentTask, request, &reply);
    }
    // The settings as the configuration file holds them.
    static luapi::CCConfig stored() {
        std::string bytes;
        EXPECT_EQ(lumra_os_read_file(get_conf_path(), bytes, false), 0);
        luapi::LumraConfig conf;
        EXPECT_TRUE(conf.ParseFromString(bytes));
        return conf.cc_conf();
    }
    // Groups that need no initialisation: DG0 RAID 5, DG1 RAID 0, DG2 RAID 1. Their members
    // are large, so a check of them outlasts the test.
    void make_groups() {
        for (int n = 0; n < 6; ++n) ASSERT_EQ(add_nvme(n), n);
        ASSERT_EQ(create(luapi::DGM_RAID5, {0, 1, 2}, nullptr, luapi::DGIT_FORCE_CLEAN).dg_id(), 0);
        ASSERT_EQ(create(luapi::DGM_RAID0, {3}).dg_id(), 1);
        ASSERT_EQ(create(luapi::DGM_RAID1, {4, 5}, nullptr, luapi::DGIT_FORCE_CLEAN).dg_id(), 2);
        for (int32_t dg : {0, 2})
            ASSERT_TRUE(test::eventually([&] {
                return describe(dg).state() == luapi::DGS_OPTIMAL;
            })) << dg
                << "\n"
                << log_.text();
    }
    std::vector<uint32_t> sub_task_groups(const luapi::CCTask& t) {
        std::vector<uint32_t> ids;
        for (const auto& st : t.sub_tasks()) ids.push_back(st.dg_id());
        return ids;
    }
};

TEST_F(CheckApi, SettingsAreDescribedAsSetAndSavedBeforeTheCallReturns) {
    luapi::CCDescribeReply fresh = describe_cc();
    EXPECT_EQ(fresh.schedule_mode(), luapi::CCS_OFF);
    EXPECT_EQ(fresh.next_schedule_epoch(), 0);
    EXPECT_EQ(fresh.cc_policy(), luapi::CCP_STOP_ON_ERROR);  // the default of a new store
    EXPECT_EQ(fresh.excluded_dgs_size(), 0);
    EXPECT_FALSE(fresh.cur_tasks().at(0).running());  // reported also when none ever ran
    EXPECT_EQ(fresh.excluded_dg_uuids_size(), 0);

    ASSERT_TRUE(exclude({3, 1, 3}).ok());
    luapi::CCDescribeReply d = describe_cc();
    EXPECT_EQ(std::vector<uint32_t>(d.excluded_dgs().begin(), d.excluded_dgs().end()),
              (std::vector<uint32_t>{1, 3}));
    luapi::CCConfig file = stored();
    EXPECT_EQ(std::vector<uint32_t>(file.excluded_dgs().begin(), file.excluded_dgs().end()),
              (std::vector<uint32_t>{1, 3}));

    ASSERT_TRUE(set_policy(luapi::CCP_AUTO_FIX).ok());
    EXPECT_EQ(describe_cc().cc_policy(), luapi::CCP_AUTO_FIX);
    EXPECT_EQ(stored().policy(), luapi::CCP_AUTO_FIX);
    // The calls work on the process's one manager, the one every other part of it reaches.
    ASSERT_TRUE(CCManager::instance());
    EXPECT_EQ(CCManager::instance()->policy(), luapi::CCP_AUTO_FIX);

    // A base in the future is the next start itself; a past one gives the mode's next start.
    const int64_t future = wall_now() + 7 * 86400;
    ASSERT_TRUE(set_schedule(luapi::CCS_DAILY, static_cast<uint64_t>(future)).ok());
    d = describe_cc();
    EXPECT_EQ(d.schedule_mode(), luapi::CCS_DAILY);
    EXPECT_EQ(d.schedule_base_epoch(), future);
    EXPECT_EQ(d.next_schedule_epoch(), future);
    EXPECT_EQ(stored().schedule_mode(), luapi::CCS_DAILY);
    EXPECT_EQ(stored().base_epoch(), static_cast<uint64_t>(future));

    ASSERT_TRUE(set_schedule(luapi::CCS_HOURLY, 1000).ok());
    d = describe_cc();
    const int64_t now = wall_now();
    EXPECT_GT(d.next_schedule_epoch(), now - 60);
    EXPECT_LE(d.next_schedule_epoch(), now + 3600);
    EXPECT_EQ(d.next_schedule_epoch() % 3600, 0) << "hourly starts lie on the full hour";

    struct Case {
        int mode;
        int64_t next;
    };
    for (const Case& c : {Case{luapi::CCS_OFF, 0}, Case{luapi::CCS_CONTINUOUSLY, 0}, Case{9, -1}}) {
        ASSERT_TRUE(set_schedule(c.mode, 1000).ok());
        d = describe_cc();
        EXPECT_EQ(static_cast<int>(d.schedule_mode()), c.mode);
        EXPECT_EQ(d.next_schedule_epoch(), c.next) << c.mode;
        EXPECT_EQ(static_cast<int>(stored().schedule_mode()), c.mode);
    }
    // An unknown mode with a base still ahead starts at its base.
    ASSERT_TRUE(set_schedule(9, static_cast<uint64_t>(future)).ok());
    EXPECT_EQ(describe_cc().next_schedule_epoch(), future);
    ASSERT_TRUE(set_schedule(luapi::CCS_OFF, 0).ok());

    ASSERT_TRUE(exclude({}).ok());
    EXPECT_EQ(describe_cc().excluded_dgs_size(), 0);
    EXPECT_EQ(stored().excluded_dgs_size(), 0);
}

TEST_F(CheckApi, AManualCheckStartsAndStopsWithTheRefusalsAndTheirTexts) {
    make_groups();
    const uint64_t dg0_uuid = describe(0).uuid();
    uint64_t dg0_end = 0;
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        dg0_end = s().dg_map.at(0)->sync_total_sectors();
    }
    struct Refusal {
        std::vector<uint32_t> ids;
        std::vector<uint32_t> excluded;
    };
    // Only RAID 0, a group that does not exist, and nothing named while every checkable
    // group is excluded.
    for (const Refusal& r : {Refusal{{1}, {}}, Refusal{{7}, {}}, Refusal{{}, {0, 2}}}) {
        ASSERT_TRUE(exclude(r.excluded).ok());
        grpc::Status st = start(r.ids);
        EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
        EXPECT_EQ(st.error_message(), "Failed to start manual CC: No suitable DGs for CC.");
        EXPECT_FALSE(task().running());
        EXPECT_EQ(events(20027), 0u);
    }
    EXPECT_TRUE(logged("Failed to start manual CC: No suitable DGs for CC.")) << log_.text();
    EXPECT_FALSE(stored().cur_task().running());

    // An excluded group named in the request is checked.
    ASSERT_TRUE(start({0, 0}, luapi::CCP_AUTO_FIX).ok());
    luapi::CCTask running = task();
    EXPECT_TRUE(running.running());
    EXPECT_EQ(running.policy(), luapi::CCP_AUTO_FIX);
    EXPECT_EQ(running.cur_idx(), 0);
    EXPECT_GT(running.started_epoch(), 0);
    EXPECT_EQ(running.end_epoch(), 0);
    ASSERT_EQ(running.sub_tasks_size(), 1);
    EXPECT_EQ(running.sub_tasks(0).dg_id(), 0u);
    EXPECT_EQ(running.sub_tasks(0).dg_uuid(), dg0_uuid);
    EXPECT_EQ(running.sub_tasks(0).end_pos(), dg0_end);
    EXPECT_GT(running.sub_tasks(0).started_epoch(), 0);
    EXPECT_EQ(events(20027), 1u);
    EXPECT_TRUE(stored().cur_task().running()) << "saved before the call returned";
    {
        // The GPU engine was relaunched with the group's launch slot carrying the check.
        std::lock_guard<std::mutex> lock(s().service_mutex);
        const CcCurrentSubTask current = s().cc_manager->current_sub_task();
        EXPECT_EQ(current.dg_id, 0);
        EXPECT_EQ(current.policy, luapi::CCP_AUTO_FIX);
    }

    grpc::Status st = start({2});
    EXPECT_EQ(st.error_code(), StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(st.error_message(), "Failed to start manual CC: Another CC task is running.");
    EXPECT_TRUE(logged("Failed to start manual CC: Another CC task is running."));
    const luapi::CCTask still = task();
    EXPECT_EQ(still.started_epoch(), running.started_epoch());
    EXPECT_EQ(sub_task_groups(still), (std::vector<uint32_t>{0}));

    ASSERT_TRUE(stop().ok());
    EXPECT_EQ(events(20011), 1u);
    const luapi::CCTask stopped = task();
    EXPECT_FALSE(stopped.running());
    EXPECT_EQ(stopped.sub_tasks_size(), 0);
    EXPECT_GT(stopped.end_epoch(), 0);
    EXPECT_FALSE(stored().cur_task().running());
    EXPECT_EQ(stored().cur_task().sub_tasks_size(), 0);

    st = stop();
    EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "Failed to stop current CC: No running CC task.");
    EXPECT_TRUE(logged("Failed to stop current CC: No running CC task."));
    EXPECT_EQ(events(20011), 1u);

    // Without a policy the manager's own; without groups every one that is not excluded.
    ASSERT_TRUE(exclude({}).ok());
    ASSERT_TRUE(start({}).ok());
    running = task();
    EXPECT_EQ(running.policy(), describe_cc().cc_policy());
    EXPECT_EQ(sub_task_groups(running), (std::vector<uint32_t>{0, 2}));
    ASSERT_TRUE(stop().ok());
    EXPECT_EQ(events(20011), 2u) << "only the group under check was aborted";
}

TEST_F(CheckApi, TheWorkerStartsAScheduledCheckAndEndsItWhenTheGpuPassIsDone) {
    // Drives restricted to 256 MiB, small enough for the GPU's pass to end soon, with one
    // group excluded and one that cannot be checked.
    for (int n = 0; n < 4; ++n) ASSERT_EQ(add_nvme(n, (256ull << 20) / 512), n);
    ASSERT_EQ(add_nvme(4), 4);
    ASSERT_EQ(add_nvme(5), 5);
    ASSERT_EQ(create(luapi::DGM_RAID5, {0, 1, 2}, nullptr, luapi::DGIT_FORCE_CLEAN).dg_id(), 0);
    ASSERT_EQ(create(luapi::DGM_RAID0, {3}).dg_id(), 1);
    ASSERT_EQ(create(luapi::DGM_RAID1, {4, 5}, nullptr, luapi::DGIT_FORCE_CLEAN).dg_id(), 2);
    ASSERT_TRUE(test::eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }));
    ASSERT_TRUE(exclude({2}).ok());
    ASSERT_TRUE(set_schedule(luapi::CCS_CONTINUOUSLY, 0).ok());
    ASSERT_TRUE(test::eventually([&] { return task().running(); })) << log_.text();
    EXPECT_EQ(sub_task_groups(task()), (std::vector<uint32_t>{0}));
    EXPECT_EQ(events(20027), 1u);
    EXPECT_TRUE(logged("Scheduling new CC task"));
    ASSERT_TRUE(test::eventually([&] { return stored().cur_task().running(); }));
    ASSERT_TRUE(set_schedule(luapi::CCS_OFF, 0).ok());

    // The worker follows the GPU's pass over the group to its end.
    ASSERT_TRUE(test::eventually([&] { return !task().running(); })) << log_.text();
    const luapi::CCTask done = task();
    ASSERT_EQ(done.sub_tasks_size(), 1);
    const luapi::CCSubTask& sub_task = done.sub_tasks(0);
    EXPECT_FALSE(sub_task.aborted());
    EXPECT_EQ(sub_task.cur_pos(), sub_task.end_pos());
    EXPECT_GE(sub_task.end_epoch(), sub_task.started_epoch());
    EXPECT_GT(done.end_epoch(), 0);
    EXPECT_EQ(sub_task.nr_cc_errors(), 0u);
    EXPECT_EQ(events(20030), 1u);
    EXPECT_FALSE(describe(0).cc_error());
    EXPECT_TRUE(test::eventually([&] { return !stored().cur_task().running(); }));
}

// A start refused while the GPU has findings pending takes them first. When they end the
// current group's check the task moves on, and the next group must reach the GPU and the file
// then, not wait for a pass of the worker (which, seeing the GPU on no group of the task, would
// wait for ever). The worker is held between its passes meanwhile, so that only the refused
// start can take the findings.
TEST_F(CheckApi, ARefusedStartThatTakesAFindingHandsTheNextGroupToTheGpu) {
    for (int n = 0; n < 5; ++n) ASSERT_EQ(add_nvme(n, (256ull << 20) / 512), n);
    ASSERT_EQ(create(luapi::DGM_RAID5, {0, 1, 2}, nullptr, luapi::DGIT_FORCE_CLEAN).dg_id(), 0);
    ASSERT_EQ(create(luapi::DGM_RAID1, {3, 4}, nullptr, luapi::DGIT_FORCE_CLEAN).dg_id(), 1);
    for (int32_t dg : {0, 1})
        ASSERT_TRUE(test::eventually([&] { return describe(dg).state() == luapi::DGS_OPTIMAL; }))
            << dg << "\n"
            << log_.text();
    {
        // One block of a row of DG0 no longer agrees with the rest of its row.
        const std::string junk(4096, '\x5a');
        const int fd = ::open(host_.path("disks/nvme0n1.img").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 5 * 4096), ssize_t(junk.size()));
        ::close(fd);
    }

    std::unique_lock<std::mutex> worker_held(s().worker_sleep_mutex);
    // A call takes the service mutex (on a thread of the server, not this one, which holds the
    // worker's): a pass under way has ended.
    describe_cc();
    ASSERT_TRUE(start({0, 1}, luapi::CCP_STOP_ON_ERROR).ok());
    ASSERT_TRUE(test::eventually([&] { return ipc_load(s().ipc->cc_events_pending) != 0; }))
        << log_.text();
    EXPECT_EQ(start({}).error_code(), StatusCode::ALREADY_EXISTS);

    const luapi::CCTask moved = task();
    ASSERT_TRUE(moved.running());
    EXPECT_EQ(moved.cur_idx(), 1);
    EXPECT_TRUE(moved.sub_tasks(0).aborted());
    EXPECT_EQ(stored().cur_task().cur_idx(), 1) << "the step to DG1 was not saved";
    ASSERT_TRUE(test::eventually([&] { return ipc_load(s().ipc->rebuilding_dg_id) == 1; }))
        << "the GPU was not given DG1's check\n"
        << log_.text();
    worker_held.unlock();
    EXPECT_EQ(events(20021), 1u);

    ASSERT_TRUE(test::eventually([&] { return !task().running(); })) << log_.text();
    const luapi::CCTask done = task();
    ASSERT_EQ(done.sub_tasks_size(), 2);
    EXPECT_FALSE(done.sub_tasks(1).aborted());
    EXPECT_EQ(done.sub_tasks(1).cur_pos(), done.sub_tasks(1).end_pos());
    EXPECT_EQ(events(20030), 1u);
    EXPECT_TRUE(describe(0).cc_error());
    EXPECT_FALSE(describe(1).cc_error());
}

}  // namespace
}  // namespace lumra
