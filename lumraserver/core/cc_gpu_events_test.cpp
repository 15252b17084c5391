// The GPU's findings during a check, read through the real GPU device on the simulated host:
// the test writes the device event list and the IPC page as the kernels would.
#include <algorithm>

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <lumrasim/faults.h>
#include <simt/control.h>

#include "lumraserver/core/cc_manager.h"
#include "lumraserver/core/cc_test_support.h"
#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/platform/driver_handle.h"

namespace lumra {
namespace {

using test::cc_group;
using Events = std::vector<std::pair<int32_t, EventKeys>>;

uint64_t found(uint64_t position) { return uint64_t{kCceFoundInconsistent} << 56 | position; }
uint64_t repaired(uint64_t position) { return uint64_t{kCceRepaired} << 56 | position; }

class CcGpuEventsTest : public test::CcTest {
  protected:
    void SetUp() override {
        sim::cuda::reset_for_tests();
        CcTest::SetUp();
        kernel_ = lumra_os_open_kernel_handle();
        ASSERT_TRUE(kernel_);
        gpu_ = GPUDevice::create(kernel_, 0);
        ASSERT_TRUE(gpu_) << log_.text();
    }
    void TearDown() override {
        gpu_.reset();
        kernel_.reset();
        sim::faults::clear();
        sim::cuda::reset_for_tests();
        CcTest::TearDown();
    }

    // The kernels report findings of the group they check.
    void gpu_reports(int16_t dg_id, const std::vector<uint64_t>& entries) {
        const uint32_t n = static_cast<uint32_t>(entries.size());
        ASSERT_EQ(cudaMemcpyToSymbol(&cc_event_list, entries.data(), n * sizeof(uint64_t), 0,
                                     cudaMemcpyHostToDevice),
                  cudaSuccess);
        ASSERT_EQ(cudaMemcpyToSymbol(&cc_event_nr, &n, 4, 0, cudaMemcpyHostToDevice), cudaSuccess);
        gpu_checks(dg_id, 10, 1000);
        page_.cc_list_dg_id = dg_id;
        page_.cc_events_pending = 1;
    }
    static uint32_t device_count() {
        uint32_t n = 99;
        EXPECT_EQ(cudaMemcpyFromSymbol(&n, &cc_event_nr, 4, 0, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return n;
    }
    bool tick(const CcGroupMap& groups) { return manager().tick(groups, &page_, gpu_.get()); }
    const luapi::CCSubTask& sub_task(int i) { return manager().current_task().sub_tasks(i); }

    std::shared_ptr<LumraHandle> kernel_;
    std::shared_ptr<GPUDevice> gpu_;
};

// A RAID 5 group of 4 members (3 data drives) with a virtual drive at block 0, and a mirror.
CcGroupMap parity_and_mirror() {
    CcGroup raid5 = cc_group(luapi::DGM_RAID5, luapi::DGS_OPTIMAL, 1000, 3);
    raid5.vds = {{0, 0, 3000}};
    CcGroup raid1 = cc_group(luapi::DGM_RAID1, luapi::DGS_OPTIMAL, 1000, 1);
    raid1.vds = {{2, 1024, 8192}};
    return {{1, raid5}, {2, raid1}};
}

TEST_F(CcGpuEventsTest, FoundInconsistencyEndsTheSubTaskUnderStopOnError) {
    CcGroupMap groups = parity_and_mirror();
    ASSERT_EQ(manager().start_manual_task({}, luapi::CCP_STOP_ON_ERROR, groups), 0);
    forget_events();
    gpu_reports(1, {found(100), found(5000)});

    EXPECT_TRUE(tick(groups));
    EXPECT_EQ(
        events(),
        (Events{
            {30007,
             {{"dg_id", "1"}, {"dg_offset", "300~302"}, {"vd_id", "0"}, {"vd_offset", "300~302"}}},
            {20029, {{"dg_id", "1"}, {"dg_offset", "15000~15002"}}},
            {20021, {{"dg_id", "1"}}},
            {20027, {{"dg_id", "2"}}}}));
    EXPECT_TRUE(sub_task(0).aborted());
    EXPECT_EQ(sub_task(0).nr_cc_errors(), 2u);
    EXPECT_TRUE(manager().get_dg_cc_error(1));
    EXPECT_EQ(manager().current_task().cur_idx(), 1);
    EXPECT_EQ(page_.cc_events_pending, 0);
    EXPECT_EQ(device_count(), 0u);
}

TEST_F(CcGpuEventsTest, RepairsAreRecordedWhereTheyLieAndTheCheckGoesOn) {
    CcGroupMap groups = parity_and_mirror();
    ASSERT_EQ(manager().start_manual_task({2}, luapi::CCP_AUTO_FIX, groups), 0);
    forget_events();
    // A found block earlier in the batch does not end it while the last one was repaired.
    gpu_reports(2, {repaired(4096), found(100), uint64_t{kCceForceResynced} << 56 | 9216});

    EXPECT_FALSE(tick(groups));
    EXPECT_EQ(
        events(),
        (Events{
            {30006, {{"dg_id", "2"}, {"dg_offset", "4096"}, {"vd_id", "2"}, {"vd_offset", "3072"}}},
            {20029, {{"dg_id", "2"}, {"dg_offset", "100"}}},
            {20028, {{"dg_id", "2"}, {"dg_offset", "9216"}}}}));
    EXPECT_FALSE(sub_task(0).aborted());
    EXPECT_EQ(sub_task(0).end_epoch(), 0);
    EXPECT_EQ(sub_task(0).nr_cc_errors(), 3u);
    EXPECT_FALSE(manager().get_dg_cc_error(2));
    EXPECT_EQ(page_.cc_events_pending, 0);
}

TEST_F(CcGpuEventsTest, MoreThanSixtyFourFindingsEndTheSubTask) {
    CcGroupMap groups = parity_and_mirror();
    ASSERT_EQ(manager().start_manual_task({2}, luapi::CCP_AUTO_FIX, groups), 0);
    forget_events();
    std::vector<uint64_t> batch;
    for (uint64_t i = 0; i < 20; ++i) batch.push_back(repaired(2000 + i));
    for (int n = 1; n <= 3; ++n) {
        gpu_reports(2, batch);
        EXPECT_FALSE(tick(groups)) << n;
    }
    gpu_reports(2, batch);
    EXPECT_TRUE(tick(groups));  // 80 in all
    const std::vector<int32_t> codes = event_codes();
    ASSERT_EQ(codes.size(), 81u);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 30006), 80);
    EXPECT_EQ(codes.back(), 20022);
    EXPECT_EQ(sub_task(0).nr_cc_errors(), 80u);
    EXPECT_TRUE(sub_task(0).aborted());
    EXPECT_TRUE(manager().get_dg_cc_error(2));
    EXPECT_FALSE(manager().current_task().running());
}

TEST_F(CcGpuEventsTest, NothingIsReadBeforeThePageNamesTheGroupOrWhenTheListCannotBeRead) {
    CcGroupMap groups = parity_and_mirror();
    ASSERT_EQ(manager().start_manual_task({}, 0, groups), 0);
    forget_events();
    gpu_reports(1, {found(1)});
    page_.rebuilding_dg_id = 2;  // the kernels run a pass of another group first
    EXPECT_FALSE(tick(groups));
    EXPECT_EQ(page_.cc_events_pending, 1);
    EXPECT_EQ(device_count(), 1u);
    EXPECT_TRUE(event_codes().empty());

    const uint32_t none = 0;  // flagged, but the list is empty
    ASSERT_EQ(cudaMemcpyToSymbol(&cc_event_nr, &none, 4, 0, cudaMemcpyHostToDevice), cudaSuccess);
    page_.rebuilding_dg_id = 1;
    EXPECT_FALSE(tick(groups));
    EXPECT_TRUE(log_.has("error DG1: Failed to fetch event list")) << log_.text();
    EXPECT_EQ(page_.cc_events_pending, 1);  // read again on the next pass
    EXPECT_TRUE(event_codes().empty());
}

// Batches the kernels handed over for a check that has ended, stopped or moved on to another
// group: recorded for their own group, counted for no sub-task, and never for the next group.
TEST_F(CcGpuEventsTest, FindingsOfAnEndedCheckAreRecordedForTheirOwnGroupOnly) {
    CcGroupMap groups = parity_and_mirror();
    ASSERT_EQ(manager().start_manual_task({1}, 0, groups), 0);
    gpu_reports(1, {repaired(7), found(8)});  // handed over just before the stop
    ASSERT_EQ(manager().stop_current_task(), 0);
    forget_events();
    page_.rebuilding_dg_id = -1;  // the relaunched kernels check nothing

    EXPECT_FALSE(tick(groups));
    const Events group1 = {
        {30006, {{"dg_id", "1"}, {"dg_offset", "21~23"}, {"vd_id", "0"}, {"vd_offset", "21~23"}}},
        {30007, {{"dg_id", "1"}, {"dg_offset", "24~26"}, {"vd_id", "0"}, {"vd_offset", "24~26"}}}};
    EXPECT_EQ(events(), group1);
    EXPECT_EQ(page_.cc_events_pending, 0);
    EXPECT_EQ(device_count(), 0u);
    EXPECT_FALSE(manager().get_dg_cc_error(1));
    EXPECT_TRUE(manager().current_task().sub_tasks().empty());

    // While group 2 is checked: a late batch of group 1, one of a group that is gone, then
    // group 2's own.
    ASSERT_EQ(manager().start_manual_task({2}, 0, groups), 0);
    forget_events();
    gpu_reports(1, {found(8)});
    page_.rebuilding_dg_id = 2;
    EXPECT_FALSE(tick(groups));
    EXPECT_EQ(events(), Events{group1[1]});
    EXPECT_EQ(sub_task(0).nr_cc_errors(), 0u);
    EXPECT_TRUE(manager().current_task().running());
    forget_events();
    gpu_reports(3, {repaired(5)});
    EXPECT_FALSE(tick(groups));
    EXPECT_TRUE(log_.has("warning DG3: findings of a group that is gone dropped")) << log_.text();
    EXPECT_EQ(page_.cc_events_pending, 0);
    EXPECT_TRUE(event_codes().empty());
    gpu_reports(2, {repaired(1030)});
    EXPECT_FALSE(tick(groups));
    EXPECT_EQ(
        events(),
        (Events{
            {30006, {{"dg_id", "2"}, {"dg_offset", "1030"}, {"vd_id", "2"}, {"vd_offset", "6"}}}}));
    EXPECT_EQ(sub_task(0).nr_cc_errors(), 1u);
    EXPECT_FALSE(manager().get_dg_cc_error(2));
}

}  // namespace
}  // namespace lumra
