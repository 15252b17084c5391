// Kernels that break the rules: the executor ends their launch with CUDA's sticky errors
// and says why, instead of hanging or corrupting memory.
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cuda_test_support.h"
#include "simt_test_kernels.h"

using namespace cuda_test;

namespace {

class ExecutorFailures : public FreshGpu {};

TEST_F(ExecutorFailures, CollectiveWaitingForAnExitedLaneFailsTheLaunch) {
    ASSERT_EQ(launch(exit_before_collective, 1, 32, 0, nullptr), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_TRUE(trace_contains("exited")) << "the diagnostic names the exited lane";
}

TEST_F(ExecutorFailures, DeadlockedBlockIsReportedWithTheStateOfItsWarps) {
    auto g = lumra::sim::cuda::gpu_description();
    g.deadlock_report_ms = 0;
    lumra::sim::cuda::set_gpu_description(g);
    ASSERT_EQ(launch(barrier_never_reached, 1, 64, 0, nullptr), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_TRUE(trace_contains("48 of 64 live threads at __syncthreads"));
    EXPECT_TRUE(trace_contains("warp 1 lanes 0xffff in __syncwarp"));
}

TEST_F(ExecutorFailures, FiberThatNeverYieldsIsReportedAndItsLaunchTimesOut) {
    auto g = lumra::sim::cuda::gpu_description();
    g.watchdog_ms = 100;
    lumra::sim::cuda::set_gpu_description(g);
    MappedHostPage page;
    std::uint32_t& flag = *page.host<std::uint32_t>();
    ASSERT_EQ(launch(spin_without_pause, 1, 32, 0, nullptr, page.device<std::uint32_t>()),
              cudaSuccess);
    EXPECT_TRUE(eventually([] { return trace_contains("without reaching a SIMT primitive"); }));
    // The spinning fiber cannot be preempted; once it reaches a primitive the launch ends.
    std::atomic_ref<std::uint32_t>(flag).store(1);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchTimeout);
}

// The CPU time of the calling OS thread (the block's), read by device code.
std::uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

// Every lane stores until its block's thread has spent `ms` of CPU time in the warp: the lanes
// take turns, and each of them had only a share of that time.
SIMT_KERNEL(32, warp_storing_together, std::uint64_t* words, std::uint32_t ms) {
    SIMT_SHARED(std::uint64_t, started);
    if (simt::ld_relaxed_sys(&started) == 0) simt::st_relaxed_sys(&started, thread_cpu_ns());
    std::uint64_t n = 0;
    while (thread_cpu_ns() - simt::ld_relaxed_sys(&started) < std::uint64_t(ms) * 1000000ull)
        simt::st_relaxed_sys(&words[threadIdx.x], ++n);
    simt::syncwarp(simt::kFullMask);
}

TEST_F(ExecutorFailures, LanesThatTakeTurnsAreEachAllowedTheLimit) {
    auto g = lumra::sim::cuda::gpu_description();
    g.watchdog_ms = 100;
    g.poison_shared = false;
    lumra::sim::cuda::set_gpu_description(g);
    MappedHostPage page;
    ASSERT_EQ(launch(warp_storing_together, 1, 32, 0, nullptr, page.device<std::uint64_t>(), 400u),
              cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_FALSE(trace_contains("without reaching a SIMT primitive"));
    // A lane that ran its loop alone would have left the others no time to store anything.
    for (int lane = 0; lane < 32; ++lane)
        EXPECT_GT(std::atomic_ref<std::uint64_t>(page.host<std::uint64_t>()[lane]).load(), 0u)
            << "lane " << lane << " had turns";
}

// A polling loop that forgot its pause but stores on every round (a heartbeat): its lanes take
// turns, and the watchdog still finds them once each has run for the limit.
SIMT_KERNEL(32, spin_storing_without_pause, std::uint32_t* words) {
    std::uint32_t beats = 0;
    while (simt::ld_acquire_sys(&words[0]) == 0) simt::st_relaxed_sys(&words[1 + threadIdx.x], ++beats);
    simt::syncwarp(0xFu);
}

TEST_F(ExecutorFailures, LanesTakingTurnsInAPollingLoopWithoutPauseAreReported) {
#if defined(__SANITIZE_THREAD__)
    // As with the fiber that never yields: a thread that spins on purpose under the sanitizer
    // may keep the sanitizer's own lock from the threads that would end the spin.
    GTEST_SKIP() << "spins on purpose";
#endif
    auto g = lumra::sim::cuda::gpu_description();
    g.watchdog_ms = 100;
    lumra::sim::cuda::set_gpu_description(g);
    MappedHostPage page;
    std::uint32_t& flag = *page.host<std::uint32_t>();
    ASSERT_EQ(launch(spin_storing_without_pause, 1, 4, 0, nullptr, page.device<std::uint32_t>()),
              cudaSuccess);
    EXPECT_TRUE(eventually([] { return trace_contains("without reaching a SIMT primitive"); }));
    EXPECT_TRUE(trace_contains("taking turns with 3 other lanes of its warp"));
    std::atomic_ref<std::uint32_t>(flag).store(1);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchTimeout);
}

// The watchdog counts the CPU time the block's thread spends in a fiber, not the time that
// passes: a thread the machine keeps off its core (here: one blocked in the host) is not a
// polling loop without a pause.
SIMT_KERNEL(32, descheduled_without_pause, std::uint32_t ms) {
    if (threadIdx.x == 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    simt::syncwarp(simt::kFullMask);
}

TEST_F(ExecutorFailures, FiberKeptOffItsCoreIsNotTakenForOneThatNeverYields) {
    auto g = lumra::sim::cuda::gpu_description();
    g.watchdog_ms = 100;
    lumra::sim::cuda::set_gpu_description(g);
    ASSERT_EQ(launch(descheduled_without_pause, 1, 32, 0, nullptr, 700u), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_FALSE(trace_contains("without reaching a SIMT primitive"));
}

// Nor is a thread that the host's kernel keeps busy on its behalf: on a loaded machine page
// faults wait for reclaim and a process with many threads contends for its address space, for
// seconds of system time that no pause in the device code could avoid (here: pages populated
// and given back for as long as asked, and on until the watchdog has seen the thread busy,
// which on a loaded host may take longer).
SIMT_KERNEL(32, kept_by_the_system, std::uint32_t ms) {
    if (threadIdx.x == 0) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::milliseconds(ms);
        const auto give_up = start + std::chrono::seconds(60);
        constexpr size_t kBytes = 8 << 20;
        auto now = start;
        while ((now < end || !trace_contains("kept by the system")) && now < give_up) {
            void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (p != MAP_FAILED) munmap(p, kBytes);
            now = std::chrono::steady_clock::now();
        }
    }
    simt::syncwarp(simt::kFullMask);
}

TEST_F(ExecutorFailures, FiberKeptBusyByTheSystemIsNotTakenForOneThatNeverYields) {
    auto g = lumra::sim::cuda::gpu_description();
    g.watchdog_ms = 100;
    lumra::sim::cuda::set_gpu_description(g);
    ASSERT_EQ(launch(kept_by_the_system, 1, 32, 0, nullptr, 1500u), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_FALSE(trace_contains("without reaching a SIMT primitive"));
    EXPECT_TRUE(trace_contains("kept by the system")) << "the watchdog saw the thread busy";
}

TEST_F(ExecutorFailures, TrapIsAStickyLaunchFailureThatLastErrorDoesNotClear) {
    ASSERT_EQ(launch(trap_in_block, 4, 64, 0, nullptr, 2u), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 256), cudaErrorLaunchFailure);
    EXPECT_TRUE(trace_contains("block (2,0,0) thread 5: trap"));
}

TEST_F(ExecutorFailures, DeviceNullDereferenceMakesEveryLaterCallReturnIllegalAddress) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build reports the null store before it faults";
#endif
    ASSERT_EQ(launch(plain_store_through, 1, 32, 0, nullptr, nullptr), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << "sticky: Get does not clear it";
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorIllegalAddress);
    cudaStream_t s;
    EXPECT_EQ(cudaStreamCreate(&s), cudaErrorIllegalAddress);
    EXPECT_TRUE(trace_contains("block (0,0,0) thread 3: illegal address"));
}
// Thread 0 says it started in `words[1]`, then polls `words[0]` until it is set.
SIMT_KERNEL(32, say_started_then_poll, std::uint32_t* words) {
    if (threadIdx.x != 0) return;
    simt::st_release_sys(&words[1], 1u);
    while (simt::ld_acquire_sys(&words[0]) == 0) simt::pause();
}

// Host memory a parked thread waits on, unmapped under it (a host that frees what a kernel
// still uses, or that unmaps after the context failed while a grid beside the failed one is
// still on its way out): the thread faults at its next look, the launch fails with the
// illegal address, and the process goes on. The scheduler's own look at the words it waits on
// must not be what faults: that would end the process.
TEST_F(ExecutorFailures, HostMemoryUnmappedUnderAParkedThreadIsAnIllegalAddress) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build cannot land a fault of device code: the frames it "
                    "leaves on the fiber's stack stay poisoned";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under the thread sanitizer a fault in a probe's load of the unmapped word "
                    "ends the process instead of reaching the probe";
#endif
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    ASSERT_EQ(cudaHostRegister(page, 4096, cudaHostRegisterMapped), cudaSuccess);
    auto* words = static_cast<std::uint32_t*>(page);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(launch(say_started_then_poll, 1, 32, 0, stream, words), cudaSuccess);
    ASSERT_TRUE(eventually([&] { return std::atomic_ref<std::uint32_t>(words[1]).load() == 1u; }));
    // Parked, its block asleep: the next look at its word is the scheduler's.
    ASSERT_TRUE(eventually([] { return lumra::sim::cuda::sleeping_blocks() != 0; }));
    ASSERT_EQ(munmap(page, 4096), 0);
    lumra::sim::cuda::notify_device();
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorIllegalAddress);
    EXPECT_TRUE(trace_contains("block (0,0,0) thread 0: illegal address " + address_text(words)));
    // The registration goes with the reset (a failed context unregisters nothing).
}


#if LUMRA_SIMT_CHECK_ACCESS
// Page-aligned host memory the test may or may not register.
struct HostPage {
    HostPage() : words(static_cast<std::uint32_t*>(std::aligned_alloc(4096, 4096))) {
        std::memset(words, 0, 4096);
    }
    ~HostPage() { std::free(words); }
    std::uint32_t* words;
};

TEST_F(ExecutorFailures, AccessToUnregisteredHostMemoryIsAStickyIllegalAddressNamingIt) {
    HostPage host;
    host.words[0] = 7;
    std::uint32_t* out = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 4), cudaSuccess);

    ASSERT_EQ(launch(load_through, 1, 32, 0, nullptr, host.words, out), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << "sticky: Get does not clear it";
    const std::string where = address_text(host.words);
    EXPECT_TRUE(trace_contains("block (0,0,0) thread 0: illegal address " + where)) << where;
}

// Caught by the accessors before the store, so the sanitizer build sees it too.
TEST_F(ExecutorFailures, NullStoreThroughTheAccessorsIsAnIllegalAddress) {
    ASSERT_EQ(launch(store_through, 1, 32, 0, nullptr, nullptr), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_TRUE(trace_contains("block (0,0,0) thread 3: illegal address 0x0 "));
}

TEST_F(ExecutorFailures, RegisteredHostMemoryIsReachableUntilItIsUnregistered) {
    HostPage host;
    host.words[0] = 7;
    std::uint32_t* out = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 4), cudaSuccess);
    ASSERT_EQ(cudaHostRegister(host.words, 4096, cudaHostRegisterMapped), cudaSuccess);
    std::uint32_t* device_view = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device_view), host.words, 0),
              cudaSuccess);
    ASSERT_EQ(launch(load_through, 1, 32, 0, nullptr, device_view, out), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::uint32_t copied = 0;
    ASSERT_EQ(cudaMemcpy(&copied, out, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(copied, 7u);

    ASSERT_EQ(cudaHostUnregister(host.words), cudaSuccess);
    ASSERT_EQ(launch(load_through, 1, 32, 0, nullptr, device_view, out), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
}

// The executor remembers the whole pages its checks found in device memory; an access beside
// them is checked again: past the end of an allocation in a page it shares with free heap, on
// the page after a registered one, and in another lane's local memory.
TEST_F(ExecutorFailures, AccessBesideCheckedPagesIsStillAnIllegalAddress) {
    enum class Memory { kAllocationEnd, kPageAfterRegistered, kNeighboursLocal };
    const struct {
        const char* name;
        Memory memory;
    } cases[] = {{"past the end of a 256-byte allocation", Memory::kAllocationEnd},
                 {"on the page after a registered page", Memory::kPageAfterRegistered},
                 {"in another lane's local memory", Memory::kNeighboursLocal}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lumra::sim::cuda::reset_for_tests();
        lumra::sim::cuda::clear_trace();
        std::uint32_t* out = nullptr;
        ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 32 * 4), cudaSuccess);
        void* pages = nullptr;
        std::uint32_t* base = nullptr;
        std::uint32_t stray = 0;
        if (c.memory == Memory::kAllocationEnd) {
            // Allocated after `out`, so that the heap is free after it.
            ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&base), 256), cudaSuccess);
            stray = 256 / 4;
            ASSERT_EQ(launch(load_beside_neighbours, 1, 32, 0, nullptr, base, stray - 1, out),
                      cudaSuccess);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "the last word is the allocation's";
        } else if (c.memory == Memory::kPageAfterRegistered) {
            pages = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(pages, MAP_FAILED);
            ASSERT_EQ(cudaHostRegister(pages, 4096, cudaHostRegisterMapped), cudaSuccess);
            ASSERT_EQ(cudaHostGetDevicePointer(reinterpret_cast<void**>(&base), pages, 0),
                      cudaSuccess);
            stray = 4096 / 4;
        }
        if (c.memory == Memory::kNeighboursLocal)
            ASSERT_EQ(launch(load_neighbours_local, 1, 32, 0, nullptr, out), cudaSuccess);
        else
            ASSERT_EQ(launch(load_beside_neighbours, 1, 32, 0, nullptr, base, stray, out),
                      cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
        EXPECT_TRUE(trace_contains("block (0,0,0) thread 0: illegal address"));
        if (base != nullptr) {
            EXPECT_TRUE(trace_contains("illegal address " + address_text(base + stray)));
        }
        lumra::sim::cuda::reset_for_tests();
        if (pages != nullptr) munmap(pages, 8192);
    }
}

TEST_F(ExecutorFailures, FreedDeviceMemoryIsAnIllegalAddress) {
    std::uint32_t* in = nullptr;
    std::uint32_t* out = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&in), 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 4), cudaSuccess);
    ASSERT_EQ(launch(load_through, 1, 32, 0, nullptr, in, out), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaFree(in), cudaSuccess);
    ASSERT_EQ(launch(load_through, 1, 32, 0, nullptr, in, out), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
}
#endif

// The print ring as the host sets it up at a run start, and its records read back.
class PrintRing : public FreshGpu {
  protected:
    void SetUp() override {
        FreshGpu::SetUp();
        ASSERT_EQ(cudaMalloc(&ring_, kRingBytes), cudaSuccess);
        ASSERT_EQ(cudaMemset(ring_, 0, kRingBytes), cudaSuccess);
        std::uint32_t length = kRingBytes;
        unsigned long long start = reinterpret_cast<unsigned long long>(ring_);
        ASSERT_EQ(cudaMemcpyToSymbol(globalPrintfBuffer, &ring_, 8), cudaSuccess);
        ASSERT_EQ(cudaMemcpyToSymbol(printfBufferLength, &length, 4), cudaSuccess);
        ASSERT_EQ(cudaMemcpyToSymbol(printfBufferPtr, &start, 8), cudaSuccess);
    }

    std::vector<unsigned char> record(unsigned int index) {
        std::vector<unsigned char> r(256);
        EXPECT_EQ(cudaMemcpy(r.data(), static_cast<char*>(ring_) + 256 * index, 256,
                             cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return r;
    }

    static constexpr std::uint32_t kRingBytes = 65536;
    void* ring_ = nullptr;
};

template <class T>
T read_at(const std::vector<unsigned char>& r, std::size_t offset) {
    T v;
    std::memcpy(&v, r.data() + offset, sizeof(T));
    return v;
}

TEST_F(PrintRing, DevicePrintfWritesOneRecordPerCallInTheRingLayout) {
    MappedHostPage page;
    std::uint32_t& flag = *page.host<std::uint32_t>();
    ASSERT_EQ(launch(print_and_assert, 1, 32, 0, nullptr, page.device<std::uint32_t>(), 3u),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<unsigned char> r = record(0);
    EXPECT_EQ(read_at<std::uint16_t>(r, 0), 0xC811);
    // Entries: u32 (size 4), the text "gpu" (size 4, padded to 8), a u64 (size 8).
    EXPECT_EQ(read_at<std::int32_t>(r, 8), 4);
    EXPECT_EQ(read_at<std::uint64_t>(r, 16), 3u);
    EXPECT_EQ(read_at<std::int32_t>(r, 24), 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 32), "gpu");
    EXPECT_EQ(read_at<std::int32_t>(r, 40), 8);
    EXPECT_EQ(read_at<std::uint64_t>(r, 48), 0x1122334455667788ull);
    const std::uint16_t format_offset = read_at<std::uint16_t>(r, 2);
    EXPECT_EQ(format_offset, 48);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 8 + format_offset),
                 "value %u name %s wide %llu");
    EXPECT_NE(read_at<std::uint16_t>(record(1), 0), 0xC811) << "no assertion record";
    EXPECT_EQ(flag, 0u);
    unsigned long long ptr = 0;
    ASSERT_EQ(cudaMemcpyFromSymbol(&ptr, printfBufferPtr, 8), cudaSuccess);
    EXPECT_EQ(ptr, reinterpret_cast<unsigned long long>(ring_) + 256);
}

TEST_F(PrintRing, AssertionLeavesARecordAndSetsTheFlagWithoutARuntimeError) {
    MappedHostPage page;
    std::uint32_t& flag = *page.host<std::uint32_t>();
    ASSERT_EQ(launch(print_and_assert, 1, 32, 0, nullptr, page.device<std::uint32_t>(), 7u),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(std::atomic_ref<std::uint32_t>(flag).load(), 1u);
    std::uint32_t asserted = 0;
    ASSERT_EQ(cudaMemcpyFromSymbol(&asserted, simt_asserted, 4), cudaSuccess);
    EXPECT_EQ(asserted, 1u);
    std::vector<unsigned char> r = record(1);
    ASSERT_EQ(read_at<std::uint16_t>(r, 0), 0xC811);
    const char* format = reinterpret_cast<const char*>(r.data() + 8 + read_at<std::uint16_t>(r, 2));
    EXPECT_STREQ(format, "%s:%d: assertion failed: value is %u");
    const char* file = reinterpret_cast<const char*>(r.data() + 16);
    EXPECT_NE(std::strstr(file, "simt_test_kernels.cu"), nullptr);
}

}  // namespace
