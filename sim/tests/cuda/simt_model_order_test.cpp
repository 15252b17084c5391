// Two device models see host memory through a view of their own, the device through the
// registration's: a kernel that takes a completion from one model and then rings another
// orders the two, and what the first wrote before its completion is what the second reads
// after the bell. Under ThreadSanitizer this holds without a report too (the device's
// acquires and releases are repeated on the models' view).
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "cuda_test_support.h"
#include "simt_test_kernels.h"

namespace {

using cuda_test::FreshGpu;
using cuda_test::launch;

class ModelOrder : public FreshGpu, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    void SetUp() override {
        FreshGpu::SetUp();
        fd_ = memfd_create("model-order", 0);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(ftruncate(fd_, kBytes), 0);
        models_ = map();
        host_ = map();
        ASSERT_NE(models_, nullptr);
        ASSERT_NE(host_, nullptr);
        lumra::sim::cuda::set_host_range_resolver([this](const void* p, std::size_t) {
            lumra::sim::cuda::HostRange r;
            const char* c = static_cast<const char*>(p);
            if (c < host_ || c >= host_ + kBytes) return r;
            r.owned = true;
            r.fd = fd_;
            r.fd_offset = static_cast<std::uint64_t>(c - host_);
            r.model_view = models_ + (c - host_);
            return r;
        });
        ASSERT_EQ(cudaHostRegister(host_, kBytes, cudaHostRegisterMapped), cudaSuccess);
        void* device = nullptr;
        ASSERT_EQ(cudaHostGetDevicePointer(&device, host_, 0), cudaSuccess);
        device_ = static_cast<char*>(device);
    }
    void TearDown() override {
        if (host_ != nullptr) cudaHostUnregister(host_);
        lumra::sim::cuda::set_host_range_resolver(nullptr);
        FreshGpu::TearDown();
        if (host_ != nullptr) munmap(host_, kBytes);
        if (models_ != nullptr) munmap(models_, kBytes);
        if (fd_ >= 0) close(fd_);
    }

    char* map() const {
        void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }

    static constexpr std::size_t kBytes = 2 * 4096;
    static constexpr std::size_t kDone = 4096;  // the first model's completion word
    static constexpr std::size_t kBell = 4096 + 64;  // the second model's doorbell
    int fd_ = -1;
    char* models_ = nullptr;  // what both models see
    char* host_ = nullptr;    // the registered view
    char* device_ = nullptr;  // the device's view
};

TEST_P(ModelOrder, WhatOneModelWroteBeforeItsCompletionReachesTheModelTheDeviceRingsNext) {
    ASSERT_EQ(launch(relay_completion, 1, 32, 0, nullptr,
                     reinterpret_cast<const std::uint32_t*>(device_ + kDone),
                     reinterpret_cast<std::uint32_t*>(device_ + kBell), GetParam()),
              cudaSuccess);
    std::vector<unsigned char> seen(4096);
    // The second model: waits for its bell, then takes the page the first one filled.
    std::thread second([&] {
        std::atomic_ref<std::uint32_t> bell(*reinterpret_cast<std::uint32_t*>(models_ + kBell));
        while (bell.load(std::memory_order_acquire) == 0) std::this_thread::yield();
        std::memcpy(seen.data(), models_, seen.size());
    });
    // The first model: fills the page, then completes.
    std::thread first([&] {
        for (std::size_t i = 0; i < 4096; ++i) models_[i] = static_cast<char>(i * 7 + 1);
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(models_ + kDone))
            .store(1, std::memory_order_release);
        lumra::sim::cuda::notify_device();
    });
    first.join();
    second.join();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (std::size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], static_cast<unsigned char>(i * 7 + 1)) << "byte " << i;
}

// A release store, a doorbell store, an exchange.
INSTANTIATE_TEST_SUITE_P(Rings, ModelOrder, ::testing::Values(0u, 1u, 2u));

}  // namespace
