// gpu_run_kernels on the SIMT executor with the run-loop test doubles, and its watchdog.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <cuda_runtime_api.h>
#include <lumrasim/clock.h>

#include "lumraserver/gpu/gpu_run.h"
#include "lumraserver/gpu/gpu_test_fixture.h"
#include "lumraserver/gpu/nvme_qp_table.h"
#include "lumraserver/gpu/print_ring.h"
#include "lumraserver/gpu/run_doubles_test_support.h"

namespace gpu_test {
namespace {

using lumra::IPCPage;

template <class T>
T load(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load();
}
template <class T>
void store(T& field, T value) {
    std::atomic_ref<T>(field).store(value);
}

// Reads a device variable while the persistent grids may run: on a stream of its own, as the
// host code must (the default stream would wait behind the grids).
template <class T>
void read_symbol(T* out, const void* symbol, size_t offset = 0) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    EXPECT_EQ(
        cudaMemcpyFromSymbolAsync(out, symbol, sizeof *out, offset, cudaMemcpyDeviceToHost, stream),
        cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    cudaStreamDestroy(stream);
}

RunDoublesSeen seen_by_doubles() {
    RunDoublesSeen s{};
    read_symbol(&s, &run_doubles_seen);
    return s;
}

class GpuRunTest : public GpuHostTest {
  protected:
    void SetUp() override {
        GpuHostTest::SetUp();
        ASSERT_TRUE(create_dma()) << log_.text();
        ipc_ = dma_->ipc();
        ipc_page_reset(ipc_);
        nvme_qp_table_reset();
        ASSERT_TRUE(use_run_doubles());
    }
    void TearDown() override {
        // Also stops doubles that a run left running after an assertion.
        kick();
        if (gpu_thread_.joinable()) gpu_thread_.join();
        // Kernels left running after an assertion stop at the version change; the device is
        // idle before the stand-in is reset.
        cudaDeviceSynchronize();
        print_ring_free();
        lumra::sim::clock::reset();
        lumra::sim::cuda::restore_kernels();
        GpuHostTest::TearDown();
    }

    GpuRunArgs args() {
        GpuRunArgs a;
        a.gpu = gpu_;
        a.dma = dma_;
        a.wake = &wake_;
        a.ack = &ack_;
        a.ipc = dma_->ipc_page();
        a.cpu_nr = 4;
        a.nrq = 9;
        a.changed_qps = &changed_;
        return a;
    }
    void activate_slot(int dg) { store(ipc_->active[dg].member_nr, uint8_t(3)); }

    // Runs gpu_run_kernels on a thread of its own holding the GPU lock, as the GPU thread does.
    void start_run(GpuRunArgs a) {
        gpu_thread_ = std::thread([this, a]() mutable {
            std::unique_lock lock(gpu_lock_);
            a.gpu_lock = &lock;
            result_ = gpu_run_kernels(a);
            returned_.store(true);
        });
    }
    // Waits for the acknowledgement of the run (the first one).
    void wait_for_ack() {
        std::unique_lock lock(gpu_lock_);
        ack_.wait(lock, 0);
    }
    // A kick as the service core makes it: raise the requested version and wake the run.
    void kick() {
        std::unique_lock lock(gpu_lock_);
        ipc_raise_requested_version(ipc_);
        wake_.notify_all();
    }
    GpuRunEnd finish() {
        gpu_thread_.join();
        return result_;
    }
    uint64_t ack_count() {
        std::unique_lock lock(gpu_lock_);
        return ack_.count();
    }
    // Waits (polling) for a condition that the run or the kernels bring about.
    template <class Pred>
    bool eventually(Pred pred, int seconds = 20) {
        for (int i = 0; i < seconds * 200; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    IPCPage* ipc_ = nullptr;
    std::mutex gpu_lock_;
    std::condition_variable wake_;
    GpuAck ack_;
    std::set<int> changed_;
    std::thread gpu_thread_;
    GpuRunEnd result_ = GpuRunEnd::NotLaunched;
    std::atomic<bool> returned_{false};
};

struct RefusalCase {
    const char* name;
    int cpu_nr;
    bool active;
    bool all_idle;
    uint64_t work_pending;
    bool kernel_wanted;
    const char* fault;  // a stand-in call that fails, or null
    const char* line;
    int prologues = 0;  // the preparatory kernels ran before the failure
};

class GpuRunRefusal : public GpuRunTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(GpuRunRefusal, AcknowledgesOnceAndLaunchesNothing) {
    const RefusalCase& c = GetParam();
    if (c.active) activate_slot(2);
    store(ipc_->work_pending, c.work_pending);
    changed_ = {0, 2591};
    if (c.fault) {
        ASSERT_GT(fail_point(c.fault, 1), 0);
    }
    GpuRunArgs a = args();
    a.cpu_nr = c.cpu_nr;
    a.all_idle = c.all_idle;
    a.kernel_wanted = c.kernel_wanted;
    start_run(a);
    EXPECT_EQ(finish(), GpuRunEnd::NotLaunched);
    EXPECT_TRUE(log_.has(c.line)) << log_.text();
    EXPECT_EQ(ack_count(), 1u);
    EXPECT_EQ(seen_by_doubles().prologues, c.prologues);
    EXPECT_EQ(print_ring_address(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GpuRunRefusal,
    ::testing::Values(
        RefusalCase{"cpu_count", 129, true, false, 0, false, nullptr,
                    "error cpunr(129) > NVMeMaxDGQNR(128)"},
        RefusalCase{"qp_upload", 4, true, false, 0, false, "cuda.cudaMemcpy",
                    "error Failed to update nvme qps"},
        RefusalCase{"no_groups", 4, false, false, 0, false, nullptr, "info No active DGs"},
        RefusalCase{"idle", 4, true, true, 0, false, nullptr, "info gpu idle"},
        RefusalCase{"stream_1", 4, true, false, 0, false, "cuda.cudaStreamCreate",
                    "error Failed to create stream 1"},
        RefusalCase{"print_ring", 4, true, false, 0, false, "cuda.cudaMalloc",
                    "error Failed to init cuPrintf"},
        RefusalCase{"carve_out", 4, true, false, 0, false, "cuda.cudaFuncSetAttribute",
                    "error Set primary grid shared memory carve-out preference failed", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpuRunTest, SecondStreamFailureReleasesTheFirst) {
    activate_slot(0);
    ASSERT_GT(fail_point("cuda.cudaStreamCreate", 1, 2), 0);
    start_run(args());
    EXPECT_EQ(finish(), GpuRunEnd::NotLaunched);
    EXPECT_TRUE(log_.has("error Failed to create stream 2")) << log_.text();
    EXPECT_EQ(ack_count(), 1u);
}

// The primary grid runs already when the secondary launch fails: it is made to exit before
// the run returns, and the versions are as the kick left them.
TEST_F(GpuRunTest, FailedSecondaryLaunchStopsThePrimaryGrid) {
    activate_slot(1);
    ASSERT_GT(fail_point("cuda.cudaLaunchKernel", 1, 5), 0);
    start_run(args());
    EXPECT_EQ(finish(), GpuRunEnd::NotLaunched);
    EXPECT_NE(log_.text().find("error Launch secondary grid Error: "), std::string::npos)
        << log_.text();
    EXPECT_EQ(ack_count(), 1u);
    const RunDoublesSeen s = seen_by_doubles();
    EXPECT_EQ(s.primary_block_ends, s.primary_block_starts);
    EXPECT_EQ(load(ipc_->running_version), load(ipc_->requested_version));
    EXPECT_EQ(print_ring_address(), 0u);
}

TEST_F(GpuRunTest, GpuWithoutRoomForPrimaryBlocksFailsThePrimaryLaunch) {
    lumra::sim::cuda::GpuDescription d;
    d.multiprocessors = 3;
    lumra::sim::cuda::set_gpu_description(d);
    dma_.reset();
    gpu_.reset();
    ASSERT_TRUE(create_dma()) << log_.text();
    ipc_ = dma_->ipc();
    activate_slot(0);
    start_run(args());
    EXPECT_EQ(finish(), GpuRunEnd::NotLaunched);
    EXPECT_TRUE(log_.has("error Launch primary grid Error: invalid configuration argument"))
        << log_.text();
    EXPECT_EQ(load(ipc_->primary_block_nr), 0u);
}

// A prologue that faults leaves an error with the device context: nothing can run again, and
// the run ends as after a grid that faults, so that the device is given up instead of being
// launched again at every cycle.
TEST_F(GpuRunTest, PrologueThatFaultsEndsTheRunWithTheContextLost) {
    ASSERT_TRUE(lumra::sim::cuda::replace_kernel("prologue_grid", "double_prologue_grid_traps"));
    activate_slot(0);
    start_run(args());
    EXPECT_EQ(finish(), GpuRunEnd::DeviceFailed);
    EXPECT_TRUE(log_.has("error Launch prologue Error: unspecified launch failure")) << log_.text();
    EXPECT_TRUE(log_.has("error GPU context failed: unspecified launch failure; the GPU engine "
                         "cannot run again until the service restarts"))
        << log_.text();
    EXPECT_EQ(ack_count(), 1u);
    EXPECT_EQ(print_ring_address(), 0u);
}

// A launch step that fails after a prologue asserted: the run ends as after an assertion, with
// the print ring kept, so that the report finds the assertion's record.
struct AssertedLaunch {
    const char* name;
    const char* fault;
    int nth;
    const char* line;
};

void PrintTo(const AssertedLaunch& c, std::ostream* os) { *os << c.name; }

class GpuRunAssertedLaunch : public GpuRunTest,
                             public ::testing::WithParamInterface<AssertedLaunch> {};

TEST_P(GpuRunAssertedLaunch, KeepsTheAssertionsRecord) {
    const AssertedLaunch& c = GetParam();
    ASSERT_TRUE(lumra::sim::cuda::replace_kernel("prologue_grid", "double_prologue_grid_asserts"));
    activate_slot(0);
    ASSERT_GT(fail_point(c.fault, 1, c.nth), 0);
    start_run(args());
    EXPECT_EQ(finish(), GpuRunEnd::Asserted);
    EXPECT_NE(log_.text().find(c.line), std::string::npos) << log_.text();
    EXPECT_NE(load(ipc_->gpu_asserted), 0u);
    EXPECT_EQ(load(ipc_->rebuilding_dg_id), -1);
    ASSERT_NE(print_ring_address(), 0u);
    gpu_dump_assert_info();
    EXPECT_NE(log_.text().find("assertion failed: primary blocks 4"), std::string::npos)
        << log_.text();
    EXPECT_EQ(log_.text().find("Failed to get assert info"), std::string::npos) << log_.text();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GpuRunAssertedLaunch,
    ::testing::Values(
        AssertedLaunch{"GridAttributes", "cuda.cudaFuncSetAttribute", 1,
                       "error Set grid attribute Error: "},
        AssertedLaunch{"PrimaryGrid", "cuda.cudaLaunchKernel", 4,
                       "error Launch primary grid Error: "},
        AssertedLaunch{"SecondaryGrid", "cuda.cudaLaunchKernel", 5,
                       "error Launch secondary grid Error: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GpuRunGeometry, PrimaryBlocksFollowTheMultiprocessors) {
    EXPECT_EQ(primary_block_count(84), 4);
    EXPECT_EQ(primary_block_count(7), 4);
    EXPECT_EQ(primary_block_count(5), 2);
    EXPECT_EQ(primary_block_count(3), 0);
    EXPECT_EQ(primary_block_count(1), 0);
}

TEST_F(GpuRunTest, RunsTheGridsUntilAKick) {
    // The clock stands still, so no poll times out: the kick alone ends the run, within the
    // wait it interrupts.
    lumra::sim::clock::set_manual(true);
    activate_slot(3);
    store(ipc_->rebuilding_dg_id, int16_t(2));
    store(ipc_->requested_version, uint64_t(7));
    store(ipc_->running_version, uint64_t(7));
    // Entries set up since the last run reach nvme_qps before the kernels start.
    host_nvme_qps()[2080].qid = 1;
    changed_ = {2080};
    start_run(args());
    wait_for_ack();
    EXPECT_FALSE(returned_.load());

    EXPECT_EQ(load(ipc_->primary_block_nr), 4u);
    const RunDoublesSeen s = seen_by_doubles();
    EXPECT_EQ(s.cpu_nr, 4);
    EXPECT_EQ(s.nrq, 9);
    EXPECT_EQ(s.primary_blocks, 4);
    EXPECT_EQ(s.prologues, 1);
    lumra::NVMeQueuePair uploaded{};
    read_symbol(&uploaded, &nvme_qps, 2080 * sizeof uploaded);
    EXPECT_EQ(uploaded.qid, 1);
    // Every warp of both grids answers the watchdog.
    EXPECT_TRUE(eventually([&] {
        for (int i = 0; i < 48; ++i)
            if (load(ipc_->primary_stamps[i]) != 0) return false;
        for (int i = 0; i < 96; ++i)
            if (load(ipc_->secondary_stamps[i]) != 0) return false;
        return true;
    }));
    EXPECT_NE(print_ring_address(), 0u);

    kick();
    EXPECT_EQ(finish(), GpuRunEnd::Stopped);
    EXPECT_EQ(load(ipc_->rebuilding_dg_id), -1);
    EXPECT_EQ(print_ring_address(), 0u);
    EXPECT_EQ(ack_count(), 1u);
    const RunDoublesSeen after = seen_by_doubles();
    EXPECT_EQ(after.primary_block_starts, 4);
    EXPECT_EQ(after.primary_block_ends, 4);
    EXPECT_NE(
        log_.text().find("debug primary grid shared memory attributes (Carveout:100, Static:"),
        std::string::npos)
        << log_.text();
    EXPECT_NE(log_.text().find(", Dynamic:15808)"), std::string::npos) << log_.text();
}

// A pass that the grids publish while the run is being stopped (its warp began late) is gone
// when the run returns: left in the page, the worker would take it in the next run, for the
// group and members staged since, until that run's pass publishes its own.
TEST_F(GpuRunTest, APassPublishedWhileTheRunStopsIsGoneWhenItEnds) {
    lumra::sim::clock::set_manual(true);  // no poll times out: pages are released in the stop
    ASSERT_TRUE(use_run_doubles("double_primary_publishes_late"));
    activate_slot(0);
    GpuRunArgs a = args();
    uint32_t released = 0;
    a.release_held = [&released](uint32_t instances) { released |= instances; };
    start_run(a);
    wait_for_ack();
    kick();
    EXPECT_EQ(finish(), GpuRunEnd::Stopped);
    EXPECT_EQ(released, 1u << 3) << "the grids published only once the stop had begun";
    EXPECT_EQ(load(ipc_->bg_pos), 4096u);
    EXPECT_EQ(load(ipc_->rebuilding_dg_id), -1);
}

TEST_F(GpuRunTest, IdleEngineRunsWhenWorkIsPendingOrWanted) {
    activate_slot(0);
    store(ipc_->work_pending, uint64_t(1));
    GpuRunArgs a = args();
    a.all_idle = true;
    start_run(a);
    wait_for_ack();
    kick();
    EXPECT_EQ(finish(), GpuRunEnd::Stopped);
    EXPECT_FALSE(log_.has("info gpu idle"));

    store(ipc_->work_pending, uint64_t(0));
    a.kernel_wanted = true;
    ipc_take_requested_version(ipc_);
    start_run(a);
    wait_for_ack();
    kick();
    EXPECT_EQ(finish(), GpuRunEnd::Stopped);
    EXPECT_FALSE(log_.has("info gpu idle")) << log_.text();
}

// Time moves only when the test moves it, so the ages the watchdog sees are exact.
TEST_F(GpuRunTest, WatchdogAndDmaErrorsAreReportedWhileRunning) {
    lumra::sim::clock::set_manual(true);
    const uint32_t silent = 5;  // primary block 0, warp 5
    const uint32_t silent_tag = silent + 1;
    ASSERT_EQ(
        cudaMemcpyToSymbol(&run_doubles_silent_warp, &silent_tag, 4, 0, cudaMemcpyHostToDevice),
        cudaSuccess);
    activate_slot(0);
    start_run(args());
    wait_for_ack();
    const uint32_t armed = load(ipc_->primary_stamps[silent]);
    ASSERT_NE(armed, 0u);
    // Every other warp answers.
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < 48; ++i)
            if (i != int(silent) && load(ipc_->primary_stamps[i]) != 0) return false;
        for (int i = 0; i < 96; ++i)
            if (load(ipc_->secondary_stamps[i]) != 0) return false;
        return true;
    }));
    lumra::sim::clock::advance(std::chrono::seconds(3));
    EXPECT_TRUE(eventually([&] {
        return log_.has("error GPU Kernel 1 Block 0 Warp 5 no response over 3 seconds");
    })) << log_.text();
    EXPECT_EQ(load(ipc_->primary_stamps[silent]), armed) << "a silent warp keeps its stamp";
    EXPECT_EQ(log_.count_level("error"), 1u) << log_.text();

    store(ipc_->dma_err_cnt[6], 5u);
    lumra::sim::clock::advance(std::chrono::seconds(1));
    EXPECT_TRUE(eventually([&] { return log_.has("error PDInst[6] have 5 DMA errors"); }))
        << log_.text();
    kick();
    EXPECT_EQ(finish(), GpuRunEnd::Stopped);
    const std::string text = log_.text();
    size_t count = 0;
    for (size_t at = text.find("PDInst[6]"); at != std::string::npos;
         at = text.find("PDInst[6]", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << "a counter that stays is reported once";
}

TEST_F(GpuRunTest, EndedGridEndsTheRunWithAnError) {
    ASSERT_TRUE(use_run_doubles("double_primary", "double_secondary_quits"));
    activate_slot(0);
    store(ipc_->rebuilding_dg_id, int16_t(2));  // as a pass publishes it
    start_run(args());
    wait_for_ack();
    EXPECT_EQ(finish(), GpuRunEnd::GridFailed);
    EXPECT_EQ(load(ipc_->rebuilding_dg_id), 2) << "the pass's position is left for the worker";
    EXPECT_NE(log_.text().find("error GPU grid ended unexpectedly: primary "), std::string::npos)
        << log_.text();
    const RunDoublesSeen s = seen_by_doubles();
    EXPECT_EQ(s.primary_block_ends, 4) << "the other grid was stopped";
    EXPECT_EQ(load(ipc_->running_version), load(ipc_->requested_version));
    EXPECT_EQ(print_ring_address(), 0u);
}

TEST_F(GpuRunTest, GridThatFaultsEndsTheRunWithTheContextLost) {
    ASSERT_TRUE(use_run_doubles("double_primary", "double_secondary_traps"));
    activate_slot(0);
    start_run(args());
    wait_for_ack();
    EXPECT_EQ(finish(), GpuRunEnd::DeviceFailed);
    EXPECT_NE(log_.text().find("error GPU grid ended unexpectedly: primary "), std::string::npos)
        << log_.text();
    EXPECT_NE(log_.text().find("error GPU context failed: unspecified launch failure; the GPU "
                               "engine cannot run again until the service restarts"),
              std::string::npos)
        << log_.text();
    EXPECT_EQ(load(ipc_->running_version), load(ipc_->requested_version));
    EXPECT_EQ(load(ipc_->gpu_asserted), 0u) << "a fault is not an assertion";
}

TEST_F(GpuRunTest, AssertionKeepsTheRingAndParksTheThread) {
    ASSERT_TRUE(use_run_doubles("double_primary_asserts", "double_secondary"));
    activate_slot(0);
    std::atomic<bool> parked{true};
    gpu_thread_ = std::thread([this, &parked] {
        std::unique_lock lock(gpu_lock_);
        GpuRunArgs a = args();
        a.gpu_lock = &lock;
        result_ = gpu_run_kernels(a);
        if (result_ == GpuRunEnd::Asserted)
            gpu_park_after_assertion(lock, wake_, ack_, ipc_, [&] { return parked.load(); });
        returned_.store(true);
    });
    wait_for_ack();
    EXPECT_TRUE(eventually([&] { return load(ipc_->gpu_asserted) != 0; }));
    // The ring survives the run for the diagnostic report.
    EXPECT_TRUE(eventually([&] { return ack_count() >= 2; })) << "parked";
    EXPECT_EQ(result_, GpuRunEnd::Asserted);
    EXPECT_NE(print_ring_address(), 0u);
    EXPECT_EQ(load(ipc_->rebuilding_dg_id), -1);

    // Every kick is acknowledged while parked, and nothing is relaunched.
    for (int i = 0; i < 2; ++i) {
        std::unique_lock lock(gpu_lock_);
        const uint64_t seen = ack_.count();
        ipc_raise_requested_version(ipc_);
        wake_.notify_all();
        ack_.wait(lock, seen);
    }
    EXPECT_EQ(seen_by_doubles().prologues, 1);

    gpu_dump_assert_info();
    EXPECT_TRUE(log_.has("error prologue of 4 cpus on the test doubles")) << log_.text();
    EXPECT_NE(log_.text().find("assertion failed: queue count 9"), std::string::npos)
        << log_.text();

    parked.store(false);
    {
        std::unique_lock lock(gpu_lock_);
        wake_.notify_all();
    }
    gpu_thread_.join();
}

TEST(Watchdog, ReportsAtTheListedAgesOnly) {
    std::vector<uint32_t> reported;
    for (uint32_t age = 0; age <= 7300; ++age)
        if (watchdog_reports(age)) reported.push_back(age);
    const std::vector<uint32_t> expected = {3,   10,   20,   30,   40,   50,   60,
                                            600, 1200, 1800, 2400, 3000, 3600, 7200};
    EXPECT_EQ(reported, expected);
    EXPECT_TRUE(watchdog_reports(36000));
    EXPECT_FALSE(watchdog_reports(36001));
}

TEST(Watchdog, ArmsAnsweredStampsAndLeavesSilentOnes) {
    lumra::test::LogCapture log;
    IPCPage page{};
    const uint32_t now = 1000000;
    page.primary_stamps[0] = 0;             // answered: armed again
    page.primary_stamps[13] = now - 3;      // block 1 warp 1
    page.primary_stamps[47] = now - 3;      // block 3: not in a 2-block grid
    page.secondary_stamps[95] = now - 600;  // block 2 warp 31
    page.secondary_stamps[40] = now - 4;    // not a reported age
    for (int i = 1; i < 48; ++i)
        if (page.primary_stamps[i] == 0) page.primary_stamps[i] = now;
    for (int i = 0; i < 96; ++i)
        if (page.secondary_stamps[i] == 0) page.secondary_stamps[i] = now;
    watchdog_check(&page, now, 2);
    EXPECT_EQ(page.primary_stamps[0], now);
    EXPECT_EQ(page.primary_stamps[13], now - 3) << "a silent warp's age keeps growing";
    EXPECT_TRUE(log.has("error GPU Kernel 1 Block 1 Warp 1 no response over 3 seconds"))
        << log.text();
    EXPECT_TRUE(log.has("error GPU Kernel 2 Block 2 Warp 31 no response over 600 seconds"));
    EXPECT_EQ(log.count_level("error"), 2u) << log.text();
}

TEST(DmaErrors, ReportedWhenTheCounterMoves) {
    lumra::test::LogCapture log;
    IPCPage page{};
    uint32_t snapshot[lumra::kDriveSlots] = {};
    page.dma_err_cnt[3] = 5;
    dma_error_check(&page, snapshot);
    dma_error_check(&page, snapshot);
    page.dma_err_cnt[3] = 6;
    dma_error_check(&page, snapshot);
    EXPECT_EQ(log.text(), "error PDInst[3] have 5 DMA errors\nerror PDInst[3] have 6 DMA errors\n");
}

// Pages held past a time-out are released only through the host's disable of the drives that
// hold them, once per drive, and never while nobody can disable them.
TEST(HeldPages, ReleasedOnlyAfterTheirControllersAreDisabled) {
    lumra::test::LogCapture log;
    IPCPage page{};
    std::vector<uint32_t> disabled;
    const HeldPagesRelease disable = [&](uint32_t instances) { disabled.push_back(instances); };

    release_held_pages(&page, disable);
    EXPECT_TRUE(disabled.empty()) << "nothing held";
    page.held_insts = 1u << 3 | 1u << 17;
    release_held_pages(&page, nullptr);
    EXPECT_EQ(page.released_insts, 0u) << "nobody disabled them: the pages stay held";
    release_held_pages(&page, disable);
    EXPECT_EQ(disabled, std::vector<uint32_t>{1u << 3 | 1u << 17});
    EXPECT_EQ(page.released_insts, 1u << 3 | 1u << 17);
    release_held_pages(&page, disable);
    EXPECT_EQ(disabled.size(), 1u) << "a drive is disabled once";
    page.held_insts |= 1u << 5;
    release_held_pages(&page, disable);
    EXPECT_EQ(disabled.back(), 1u << 5);
    EXPECT_EQ(page.released_insts, 1u << 3 | 1u << 5 | 1u << 17);
    EXPECT_TRUE(log.has("error PDInst[17] did not answer a command within its time-out: its "
                        "controller is disabled before the command's pages are used again"))
        << log.text();
    EXPECT_EQ(log.count_level("error"), 3u) << log.text();
}

}  // namespace
}  // namespace gpu_test
