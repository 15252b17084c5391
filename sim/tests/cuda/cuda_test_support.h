// Helpers of the CUDA stand-in tests: a fresh simulated GPU per test and a typed launch.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <simt/control.h>

#include "lumrasim/testing.h"

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>

namespace cuda_test {

class FreshGpu : public ::testing::Test {
protected:
    void SetUp() override {
        lumra::sim::cuda::reset_for_tests();
        lumra::sim::cuda::clear_trace();
    }
    void TearDown() override {
        lumra::sim::cuda::set_executor_mode(lumra::sim::cuda::ExecutorMode::Threads);
        lumra::sim::cuda::reset_for_tests();
    }

    lumra::sim::TempHost host_;  // the stand-in's state (clock, faults, trace) for the GPU
};

// Launches a kernel with typed arguments, as the engine's launch wrapper does.
template <class... Params>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared,
                   cudaStream_t stream, std::type_identity_t<Params>... args) {
    void* argv[sizeof...(Params) + 1] = {static_cast<void*>(&args)..., nullptr};
    return cudaLaunchKernel(kernel, grid, block, argv, shared, stream);
}

inline bool trace_contains(const std::string& text) {
    for (const std::string& line : lumra::sim::cuda::trace_lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Waits until cond() holds, for at most `limit`; returns cond().
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return cond();
}

}  // namespace cuda_test
