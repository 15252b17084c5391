// A consistency check from the manager down to the kernels and back: the manager's task goes
// into the group's launch slot as the launch preparation writes it, the GPU engine checks the
// members, and the manager reads its findings through the real GPU device and records them.
#include <isa-l/raid.h>

#include "lumraserver/gpu/device/engine_fixture.h"
// After the fixture: the runtime's headers come before the kernels' dialect.
#include "lumraserver/core/cc_manager.h"
#include "lumraserver/core/cc_test_support.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/platform/driver_handle.h"

namespace lumra {
namespace {

using engine_test::Bytes;
using engine_test::EngineRig;
using engine_test::load;
using engine_test::store;

constexpr std::uint32_t kMembers = 4;  // RAID 5: three data blocks a row
constexpr std::uint64_t kBlocks = 480;
constexpr std::uint64_t kRows = kBlocks / 3;

class CcEngineTest : public test::CcTest {
  protected:
    void SetUp() override {
        sim::cuda::reset_for_tests();
        CcTest::SetUp();
        kernel_ = lumra_os_open_kernel_handle();
        ASSERT_TRUE(kernel_);
        gpu_ = GPUDevice::create(kernel_, 0);
        ASSERT_TRUE(gpu_) << log_.text();
        rig_ = std::make_unique<EngineRig>();
        for (std::uint32_t m = 0; m < kMembers; ++m) {
            d_.push_back(&rig_->add_drive(m, kRows * 8));
            members_.push_back({m, 1});
        }
        // The group's data, written through the kernels.
        rig_->set_group(0, luapi::DGM_RAID5, kBlocks, members_);
        rig_->upload_queues();
        rig_->start();
        for (std::uint64_t b = 0; b < kBlocks; b += 16) {
            Bytes data(16 * 4096);
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(b + i * 13);
            ASSERT_EQ(rig_->io(0, 0x01, b, 16, data.data()), 0);
        }
        rig_->stop();
        // A virtual drive behind the head reserve of one row.
        CcGroup group = test::cc_group(luapi::DGM_RAID5, luapi::DGS_OPTIMAL, kRows * 8, 3);
        group.vds = {{0, 3, kBlocks - 3}};
        groups_ = {{0, group}};
    }
    void TearDown() override {
        rig_.reset();
        gpu_.reset();
        kernel_.reset();
        sim::cuda::reset_for_tests();
        CcTest::TearDown();
    }

    std::uint8_t* parity(std::uint64_t row) {
        const std::uint32_t p = kMembers - 1 - std::uint32_t(row % kMembers);
        return d_[p]->media.data() + row * 4096;
    }
    bool row_consistent(std::uint64_t row) {
        std::vector<void*> v;
        for (std::uint32_t m = 0; m < kMembers; ++m) v.push_back(d_[m]->media.data() + row * 4096);
        // P last: the order of the others does not matter to an XOR.
        std::swap(v[kMembers - 1 - std::uint32_t(row % kMembers)], v.back());
        return xor_check(int(v.size()), 4096, v.data()) == 0;
    }

    // The launch preparation of the group: the task's policy and the sub-task's position in
    // the slot while the check runs on it.
    void launch() {
        const luapi::CCTask& task = manager().current_task();
        rig_->set_group(0, luapi::DGM_RAID5, kBlocks, members_);
        if (task.running()) {
            rig_->ipc()->active[0].cc_policy = std::uint8_t(task.policy());
            rig_->ipc()->active[0].position = task.sub_tasks(task.cur_idx()).cur_pos();
        }
        rig_->ipc()->active[0].rebuild_speed = 1;
        store(&rig_->ipc()->rebuilding_dg_id, std::int16_t(-1));
        rig_->start();
    }

    // The worker's passes until the task has ended.
    void run_task() {
        launch();
        ASSERT_TRUE(engine_test::eventually([&] {
            manager().tick(groups_, rig_->ipc(), gpu_.get());
            return !manager().current_task().running();
        })) << "bg_pos "
            << load(&rig_->ipc()->bg_pos) << " of " << load(&rig_->ipc()->bg_end);
        rig_->stop();
    }

    std::shared_ptr<LumraHandle> kernel_;
    std::shared_ptr<GPUDevice> gpu_;
    std::unique_ptr<EngineRig> rig_;
    std::vector<engine_test::Drive*> d_;
    std::vector<EngineRig::MemberSpec> members_;
    CcGroupMap groups_;
};

TEST_F(CcEngineTest, StopOnErrorRecordsTheFirstCorruptedRowAndAbortsTheCheck) {
    for (int i = 0; i < 4096; i += 64) parity(1)[i] ^= 0x11;
    for (int i = 0; i < 4096; i += 64) parity(100)[i] ^= 0x22;
    ASSERT_EQ(manager().start_manual_task({}, luapi::CCP_STOP_ON_ERROR, groups_), 0);
    run_task();

    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 3u) << log_.text();
    EXPECT_EQ(recorded[0].first, 20027);
    EXPECT_EQ(recorded[1].first, 30007);
    EXPECT_EQ(
        recorded[1].second,
        (EventKeys{{"dg_id", "0"}, {"dg_offset", "3~5"}, {"vd_id", "0"}, {"vd_offset", "0~2"}}));
    EXPECT_EQ(recorded[2].first, 20021);
    const luapi::CCSubTask& sub = manager().current_task().sub_tasks(0);
    EXPECT_TRUE(sub.aborted());
    EXPECT_EQ(sub.nr_cc_errors(), 1u);
    EXPECT_TRUE(manager().get_dg_cc_error(0));
    EXPECT_FALSE(row_consistent(1)) << "nothing is written under stop-on-error";
}

TEST_F(CcEngineTest, AutoFixRepairsEveryCorruptedRowAndCompletesTheCheck) {
    for (int i = 0; i < 4096; i += 64) parity(0)[i] ^= 0x11;  // the head row: no VD
    for (int i = 0; i < 4096; i += 64) parity(100)[i] ^= 0x22;
    ASSERT_EQ(manager().start_manual_task({}, luapi::CCP_AUTO_FIX, groups_), 0);
    run_task();

    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 4u) << log_.text();
    EXPECT_EQ(recorded[0].first, 20027);
    EXPECT_EQ(recorded[1].first, 20028);
    EXPECT_EQ(recorded[1].second, (EventKeys{{"dg_id", "0"}, {"dg_offset", "0~2"}}));
    EXPECT_EQ(recorded[2].first, 30006);
    EXPECT_EQ(
        recorded[2].second,
        (EventKeys{
            {"dg_id", "0"}, {"dg_offset", "300~302"}, {"vd_id", "0"}, {"vd_offset", "297~299"}}));
    EXPECT_EQ(recorded[3].first, 20030);
    const luapi::CCSubTask& sub = manager().current_task().sub_tasks(0);
    EXPECT_FALSE(sub.aborted());
    EXPECT_EQ(sub.nr_cc_errors(), 2u);
    EXPECT_FALSE(manager().get_dg_cc_error(0));
    for (std::uint64_t row = 0; row < kRows; ++row) ASSERT_TRUE(row_consistent(row)) << row;
}

// A check stopped, or cut by the service's stop, while the repair it made still waits for the
// worker to take it: the repair is recorded once all the same, before the stop's own event.
TEST_F(CcEngineTest, ARepairIsRecordedWhenTheCheckStopsBeforeTheWorkerTookIt) {
    for (const bool run_ended : {false, true}) {
        SCOPED_TRACE(run_ended ? "cut by the service's stop" : "stopped");
        forget_events();
        for (int i = 0; i < 4096; i += 64) parity(100)[i] ^= 0x22;
        ASSERT_EQ(manager().start_manual_task({}, luapi::CCP_AUTO_FIX, groups_), 0);
        launch();
        // The kernels repaired the row and handed the finding over; they wait for the host to
        // take it before the check can end.
        ASSERT_TRUE(engine_test::eventually(
            [&] { return load(&rig_->ipc()->cc_events_pending) != 0; }));
        if (run_ended) {
            // The service's stop ends the kernels' run first; the page then names no group.
            rig_->stop();
            store(&rig_->ipc()->rebuilding_dg_id, std::int16_t(-1));
        }
        EXPECT_FALSE(manager().collect_findings(groups_, rig_->ipc(), gpu_.get(), run_ended));
        ASSERT_EQ(manager().stop_current_task(), 0);
        if (!run_ended) rig_->stop();

        const auto recorded = events();
        ASSERT_EQ(recorded.size(), 3u) << log_.text();
        EXPECT_EQ(recorded[0].first, 20027);
        EXPECT_EQ(recorded[1].first, 30006);
        EXPECT_EQ(recorded[1].second, (EventKeys{{"dg_id", "0"},
                                                 {"dg_offset", "300~302"},
                                                 {"vd_id", "0"},
                                                 {"vd_offset", "297~299"}}));
        EXPECT_EQ(recorded[2].first, 20011);
        EXPECT_EQ(load(&rig_->ipc()->cc_events_pending), 0);
        EXPECT_TRUE(row_consistent(100));
    }
}

// Two damaged rows in different chunks under auto-fix, the first one's repair handed over and
// not yet taken when the check is stopped or cut by the service's stop: every row the kernels
// rewrote is recorded once, and a row they did not rewrite is left for the check to find.
TEST_F(CcEngineTest, EveryRowTheCheckRewroteIsRecordedWhenItIsStoppedOrCut) {
    // The rows a recorded repair names (stripe rows: three group blocks each).
    auto repaired_rows = [&] {
        std::vector<std::uint64_t> rows;
        for (const auto& [code, keys] : events())
            if (code == 30006 || code == 20028)
                rows.push_back(std::stoull(keys.at("dg_offset")) / 3);
        return rows;
    };
    auto rewritten_rows = [&] {
        std::vector<std::uint64_t> rows;
        for (const std::uint64_t row : {std::uint64_t{1}, std::uint64_t{100}})
            if (row_consistent(row)) rows.push_back(row);
        return rows;
    };
    auto tick_until_ended = [&] {
        return engine_test::eventually([&] {
            manager().tick(groups_, rig_->ipc(), gpu_.get());
            return !manager().current_task().running();
        });
    };
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut by the service's stop" : "stopped");
        forget_events();
        for (int i = 0; i < 4096; i += 64) parity(1)[i] ^= 0x11;
        for (int i = 0; i < 4096; i += 64) parity(100)[i] ^= 0x22;
        ASSERT_EQ(manager().start_manual_task({}, luapi::CCP_AUTO_FIX, groups_), 0);
        launch();
        // Row 1's repair is handed over; the kernels reach row 100 while it waits for the host.
        ASSERT_TRUE(
            engine_test::eventually([&] { return load(&rig_->ipc()->cc_events_pending) != 0; }));
        ASSERT_TRUE(engine_test::eventually(
            [&] { return row_consistent(100) || EngineRig::cc_deferrals() != 0; }));
        if (cut) {
            rig_->stop();
            store(&rig_->ipc()->rebuilding_dg_id, std::int16_t(-1));
            manager().collect_findings(groups_, rig_->ipc(), gpu_.get(), true);
            EXPECT_EQ(repaired_rows(), rewritten_rows()) << log_.text();
            // The next start resumes the check, which finds what is left.
            launch();
            ASSERT_TRUE(tick_until_ended());
            rig_->stop();
            EXPECT_EQ(event_codes(), (std::vector<std::int32_t>{20027, 30006, 30006, 20030}));
        } else {
            // The stop takes row 1's batch; the kernels hand over row 100's before the
            // relaunch without the check.
            manager().collect_findings(groups_, rig_->ipc(), gpu_.get());
            ASSERT_TRUE(engine_test::eventually(
                [&] { return load(&rig_->ipc()->cc_events_pending) != 0; }));
            ASSERT_EQ(manager().stop_current_task(), 0);
            rig_->stop();
            launch();
            manager().collect_findings(groups_, rig_->ipc(), gpu_.get());
            rig_->stop();
            EXPECT_EQ(event_codes(), (std::vector<std::int32_t>{20027, 30006, 20011, 30006}));
        }
        EXPECT_EQ(repaired_rows(), (std::vector<std::uint64_t>{1, 100}));
        EXPECT_EQ(rewritten_rows(), (std::vector<std::uint64_t>{1, 100}));
        EXPECT_EQ(load(&rig_->ipc()->cc_events_pending), 0);
    }
}

// A data block that its member cannot read: the check rewrites it from the other members and
// parity and the manager records the fix once, under stop-on-error too, and completes.
TEST_F(CcEngineTest, AnUnreadableBlockIsRecordedAsFixedAndTheCheckCompletes) {
    const std::uint64_t row = 50;
    const std::uint32_t data_member = (kMembers - 1 - std::uint32_t(row % kMembers) + 1) % kMembers;
    std::uint8_t* block = d_[data_member]->media.data() + row * 4096;
    const Bytes before(block, block + 4096);
    for (int i = 0; i < 4096; i += 64) block[i] ^= 0x33;
    d_[data_member]->make_unreadable(row);
    ASSERT_EQ(manager().start_manual_task({}, luapi::CCP_STOP_ON_ERROR, groups_), 0);
    run_task();

    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 3u) << log_.text();
    EXPECT_EQ(recorded[0].first, 20027);
    EXPECT_EQ(recorded[1].first, 30006);
    EXPECT_EQ(
        recorded[1].second,
        (EventKeys{
            {"dg_id", "0"}, {"dg_offset", "150~152"}, {"vd_id", "0"}, {"vd_offset", "147~149"}}));
    EXPECT_EQ(recorded[2].first, 20030);
    const luapi::CCSubTask& sub = manager().current_task().sub_tasks(0);
    EXPECT_FALSE(sub.aborted());
    EXPECT_EQ(sub.nr_cc_errors(), 1u);
    EXPECT_FALSE(manager().get_dg_cc_error(0));
    EXPECT_EQ(d_[data_member]->unreadable_count(), 0u);
    EXPECT_EQ(Bytes(block, block + 4096), before);
    EXPECT_TRUE(row_consistent(row));
}

}  // namespace
}  // namespace lumra
