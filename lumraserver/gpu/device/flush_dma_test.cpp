// The DMA flush on the SIMT executor: a warp stores an entry into host memory a device reads,
// one lane rings the device's doorbell, and the device, woken by the doorbell store, finds the
// whole entry there.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <simt/control.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "flush_dma.h"

namespace {

constexpr std::uint32_t kEntryWords = 16;

// Every lane stores its share of each entry; lane 0 then rings the doorbell with the count.
SIMT_KERNEL(32, post_entries, std::uint32_t* entries, std::uint32_t count, std::uint32_t* bell) {
    const std::uint32_t lane = threadIdx.x & 31u;
    for (std::uint32_t e = 0; e < count; ++e) {
        for (std::uint32_t w = lane; w < kEntryWords; w += 32)
            simt::st_relaxed_sys(&entries[e * kEntryWords + w], (e + 1) << 8 | w);
        __syncwarp(0xFFFFFFFFu);
        if (lane == 0) ring_doorbell(bell, e + 1);
        __syncwarp(0xFFFFFFFFu);
    }
}

struct Mapped {
    explicit Mapped(std::size_t n) : bytes(n) {
        base = static_cast<std::uint32_t*>(
            mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~Mapped() { munmap(base, bytes); }
    std::uint32_t* base;
    std::size_t bytes;
};

TEST(FlushDma, TheDeviceFindsTheWholeEntryWhenItsDoorbellRings) {
    constexpr std::uint32_t kEntries = 8;
    Mapped entries(4096), bell(4096);
    ASSERT_NE(entries.base, MAP_FAILED);
    ASSERT_NE(bell.base, MAP_FAILED);

    // The device behind the doorbell reads the entries the doorbell announces, at once.
    std::vector<std::uint32_t> seen_rings;
    std::atomic<int> incomplete{0};
    lumra::sim::cuda::set_host_range_resolver([&](const void* host, std::size_t) {
        lumra::sim::cuda::HostRange r;
        if (host != bell.base) return r;
        r.owned = true;
        r.io_memory = true;
        r.on_device_store = [&](std::size_t offset) {
            if (offset != 0) return;
            const std::uint32_t rung = std::atomic_ref<std::uint32_t>(bell.base[0]).load();
            seen_rings.push_back(rung);
            for (std::uint32_t w = 0; w < kEntryWords; ++w) {
                const std::uint32_t v = std::atomic_ref<std::uint32_t>(
                                            entries.base[(rung - 1) * kEntryWords + w])
                                            .load();
                if (v != (rung << 8 | w)) ++incomplete;
            }
        };
        return r;
    });
    ASSERT_EQ(cudaHostRegister(entries.base, 4096, cudaHostRegisterMapped), cudaSuccess);
    ASSERT_EQ(cudaHostRegister(bell.base, 4096,
                               cudaHostRegisterPortable | cudaHostRegisterMapped |
                                   cudaHostRegisterIoMemory),
              cudaSuccess);
    void* dev_entries = nullptr;
    void* dev_bell = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(&dev_entries, entries.base, 0), cudaSuccess);
    ASSERT_EQ(cudaHostGetDevicePointer(&dev_bell, bell.base, 0), cudaSuccess);

    auto* e = static_cast<std::uint32_t*>(dev_entries);
    std::uint32_t count = kEntries;
    auto* b = static_cast<std::uint32_t*>(dev_bell);
    void* args[] = {&e, &count, &b};
    ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&post_entries), dim3(1), dim3(32),
                               args, 0, nullptr),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    EXPECT_EQ(seen_rings, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(incomplete.load(), 0);
    cudaHostUnregister(bell.base);
    cudaHostUnregister(entries.base);
    lumra::sim::cuda::set_host_range_resolver(nullptr);
}

}  // namespace
