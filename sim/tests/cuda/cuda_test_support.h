// Helpers of the CUDA stand-in tests: a fresh simulated GPU per test and a typed launch.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <simt/control.h>

#include "lumrasim/testing.h"

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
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

// A zeroed host page that device code may use: registered as mapped memory, as the engine
// registers the pages it shares with its kernels (device code that reaches unregistered
// host memory fails with an illegal address).
class MappedHostPage {
public:
    MappedHostPage() {
        void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            ADD_FAILURE() << "no host page";
            return;
        }
        host_ = p;
        EXPECT_EQ(cudaHostRegister(host_, kBytes, cudaHostRegisterMapped), cudaSuccess);
        EXPECT_EQ(cudaHostGetDevicePointer(&device_, host_, 0), cudaSuccess);
    }
    ~MappedHostPage() {
        if (host_ == nullptr) return;
        cudaHostUnregister(host_);  // after a sticky error the reset drops it instead
        munmap(host_, kBytes);
    }
    MappedHostPage(const MappedHostPage&) = delete;
    MappedHostPage& operator=(const MappedHostPage&) = delete;

    template <class T = void>
    T* host() const {
        return static_cast<T*>(host_);
    }
    template <class T = void>
    T* device() const {
        return static_cast<T*>(device_);
    }

    static constexpr std::size_t kBytes = 4096;

private:
    void* host_ = nullptr;
    void* device_ = nullptr;
};

inline std::string address_text(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return text;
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
