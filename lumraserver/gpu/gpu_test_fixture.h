// A fresh simulated host for the GPU engine's tests: its own state directory, the miniport
// behind the driver handle, the CUDA stand-in back at its start state, and the service log
// captured.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <lumrasim/faults.h>
#include <lumrasim/miniport_device.h>
#include <simt/control.h>

#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/platform_test_support.h"

namespace gpu_test {

class GpuHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lumra::sim::cuda::reset_for_tests();
        lumra::sim::cuda::clear_trace();
    }
    void TearDown() override {
        dma_.reset();
        gpu_.reset();
        kernel_.reset();
        lumra::sim::faults::clear();
        lumra::sim::cuda::set_executor_mode(lumra::sim::cuda::ExecutorMode::Threads);
        lumra::sim::cuda::reset_for_tests();
    }

    bool open_kernel() {
        if (!kernel_) kernel_ = lumra_os_open_kernel_handle();
        return kernel_ != nullptr;
    }
    bool create_gpu() {
        if (!open_kernel()) return false;
        gpu_ = GPUDevice::create(kernel_, 0);
        return gpu_ != nullptr;
    }
    bool create_dma() {
        if (!gpu_ && !create_gpu()) return false;
        dma_ = DMASpace::create(kernel_, gpu_);
        return dma_ != nullptr;
    }
    static std::shared_ptr<lumra::sim::Miniport> miniport() { return lumra::sim::owned_miniport(); }
    static uint32_t live_mappings() {
        auto mp = miniport();
        return mp ? mp->counters().live_mappings : 0;
    }
    // A stand-in fault rule: the nth call (1 = the next) of `point` fails with `code`.
    static int fail_point(const std::string& point, int64_t code, int nth = 1) {
        return lumra::sim::faults::add(
            {{"point", point}, {"nth", nth}, {"count", 1}, {"action", {{"fail", code}}}});
    }

    lumra::sim::TempHost host_;
    lumra::test::LogCapture log_;
    std::shared_ptr<LumraHandle> kernel_;
    std::shared_ptr<GPUDevice> gpu_;
    std::shared_ptr<DMASpace> dma_;
};

}  // namespace gpu_test
