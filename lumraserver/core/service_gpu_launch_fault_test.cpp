// A fault of the device while the run's preparatory kernels run, with the service's GPU thread
// and worker and a group of simulated NVMe drives. The fault stays with the device context, so
// that nothing can be launched again: the engine is given up once, as after a grid that
// faults, instead of being launched again (and the configuration written to every member) at
// every cycle that the worker's kicks bring about.
#include <string>

#include <simt/control.h>

#include "handlers_test_support.h"
#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/gpu/ipc_access.h"

// The last preparatory kernel, faulting as one that reaches an address it must not.
SIMT_KERNEL(512, prologue_common_that_faults) {
    if (blockIdx.x == 0 && threadIdx.x == 0) simt::trap();
}

namespace lumra {
namespace {

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class GpuLaunchFault : public test::HandlerHost {
  protected:
    void TearDown() override {
        sim::cuda::restore_kernels();
        HandlerHost::TearDown();
    }
    size_t logged_times(const std::string& part) const { return occurrences(log_.text(), part); }
};

TEST_F(GpuLaunchFault, AFaultInAPrologueGivesTheEngineUpOnce) {
    for (int n = 0; n < 2; ++n) ASSERT_EQ(add_nvme(n), n);
    create(luapi::DGM_RAID1, {0, 1});
    ASSERT_TRUE(test::eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << log_.text();

    ASSERT_TRUE(sim::cuda::replace_kernel("prologue_common", "prologue_common_that_faults"));
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        s().kick_gpu_thread(false);
    }
    // What the worker does at its next passes, with requests waiting for the engine: the cycle
    // after a failure, or a kick for the waiting work. A device left with the fault would be
    // launched again at every one of them.
    for (int pass = 0; pass < 8; ++pass) {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        ipc_store(s().ipc->work_pending, uint64_t(1));
        if (s().gpu_recovery_pending())
            s().kick_gpu_thread(false);
        else
            s().adaptive_reevaluate();
    }
    EXPECT_EQ(logged_times("Launch prologue Error: unspecified launch failure"), 1u)
        << log_.text();
    const std::string text = log_.text();
    const size_t fault = text.find("Launch prologue Error");
    ASSERT_NE(fault, std::string::npos) << text;
    EXPECT_EQ(occurrences(text.substr(fault), "gpu thread: launch gpu kernel"), 0u)
        << "launched again after the fault\n"
        << text;
    EXPECT_EQ(logged_times("Unable to get symbol address"), 0u) << log_.text();
    EXPECT_TRUE(logged("GPU engine stopped for good after a grid failure (the GPU context "
                       "failed)"))
        << log_.text();
    EXPECT_TRUE(test::under_service_lock(s(), [&] { return s().gpu_engine_failed; }));
    // After the fault, the cycle that gave the engine up and one more, at most: one copy each
    // per member.
    EXPECT_LE(occurrences(text.substr(fault), "metadata updated successfully"), 2u * 2u) << text;
}

}  // namespace
}  // namespace lumra
