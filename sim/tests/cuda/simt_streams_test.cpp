// Streams and launches: persistent grids occupy their streams while copies on other streams
// proceed, the legacy default stream waits for blocking streams, and launches outside the
// limits fail as CUDA's do.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cuda_test_support.h"
#include "simt_test_kernels.h"

using namespace cuda_test;

namespace {

class Streams : public FreshGpu {
protected:
    void SetUp() override {
        FreshGpu::SetUp();
        // Page-aligned host memory the kernels poll, registered as the engine registers its
        // IPC page.
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A new anonymous page is filled with zeros, so the version and the counters start at 0 in
        // each test without being cleared.
        ASSERT_NE(p, MAP_FAILED);
        host_ = static_cast<simt_test::PersistentControl*>(p);
        ASSERT_EQ(cudaHostRegister(host_, 4096, cudaHostRegisterPortable | cudaHostRegisterMapped),
                  cudaSuccess);
        ASSERT_EQ(cudaHostGetDevicePointer(&device_, host_, 0), cudaSuccess);
    }
    void TearDown() override {
        // The order matters. A test that stopped at a failed assertion may leave a persistent grid
        // running, and the synchronize would wait for it forever without a version change. Only
        // when the grids have ended may the page they poll be unregistered and unmapped.
        bump_version();
        // The result is ignored because a test may have left the context failed on purpose.
        cudaDeviceSynchronize();
        cudaHostUnregister(host_);
        munmap(host_, 4096);
        FreshGpu::TearDown();
    }

    template <class T>
    static T load(const T& field) {
        // Lanes update these words while the host reads them, so the reads must be atomic. The
        // cast is there because atomic_ref is built on a non-const object here; nothing is written
        // through it.
        return std::atomic_ref<T>(const_cast<T&>(field)).load();
    }
    void bump_version() {
        std::atomic_ref<std::uint64_t>(host_->requested_version).fetch_add(1);
        // The notification follows the increment, so that a lane it wakes finds the new version
        // already in memory.
        lumra::sim::cuda::notify_device();
    }

    cudaError_t launch_primary(cudaStream_t s, unsigned int blocks) {
        // 0x9200 is 37376 bytes of dynamic shared memory, which fits the default maximum of 49152,
        // so a test may call this without setting the kernel's attribute first.
        return launch(persistent_primary, blocks, 384, 0x9200, s, device_);
    }
    cudaError_t launch_secondary(cudaStream_t s) {
        // The maximum is set to exactly what the launch asks for, 0x3DC0 = 15808 bytes. The check
        // is an EXPECT because an ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(cudaFuncSetAttribute(persistent_secondary,
                                       cudaFuncAttributeMaxDynamicSharedMemorySize, 0x3DC0),
                  cudaSuccess);
        return launch(persistent_secondary, 3, 1024, 0x3DC0, s, device_);
    }

    // Both pointers name the same page: the tests read and write through host_, while kernels are
    // handed device_. They are valid from SetUp until TearDown unregisters the page.
    simt_test::PersistentControl* host_ = nullptr;
    simt_test::PersistentControl* device_ = nullptr;
};

// A fault ends the context's work, as on the GPU: a persistent grid on another stream ends too,
// with no version change, and the streams report the sticky error. As on the GPU, the error
// reaches the host only once the context's work has stopped: the host that sees it may free
// what the grids used (the fixture unmaps the page this one beats in).
TEST_F(Streams, AFaultInOneGridEndsThePersistentGridOfAnotherStream) {
    cudaStream_t s1, s2;
    ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
    ASSERT_EQ(launch(persistent_beating, 1, 32, 0, s1, device_), cudaSuccess);
    // Without this wait the fault could come before the first grid had started, and the test would
    // pass without having stopped a running grid.
    ASSERT_TRUE(eventually([&] { return load(host_->beats) > 0; }));
    ASSERT_EQ(launch(trap_in_block, 2, 32, 0, s2, 1u), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s2), cudaErrorLaunchFailure);
    // This is read right after the synchronize, with no polling: the failure may be reported only
    // when no grid is left.
    EXPECT_EQ(lumra::sim::cuda::running_grids(), 0u)
        << "the persistent grid still runs on a failed context";
    EXPECT_EQ(cudaStreamQuery(s1), cudaErrorLaunchFailure);
    EXPECT_EQ(load(host_->requested_version), 0u) << "it ended without a version change";
}

TEST_F(Streams, PersistentGridsStopOnAVersionChangeWhileAnotherStreamCopies) {
    cudaStream_t s1, s2, s3;
    ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
    ASSERT_EQ(cudaFuncSetAttribute(persistent_primary, cudaFuncAttributePreferredSharedMemoryCarveout,
                                   100),
              cudaSuccess);
    ASSERT_EQ(cudaFuncSetAttribute(persistent_primary, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                   0x9200),
              cudaSuccess);
    ASSERT_EQ(launch_primary(s1, 4), cudaSuccess);
    ASSERT_EQ(launch_secondary(s2), cudaSuccess);
    ASSERT_TRUE(eventually([&] {
        // The launches return before their blocks run, so the test waits for the lanes to count
        // themselves: 4 * 384 = 1536 and 3 * 1024 = 3072.
        return load(host_->primary_threads_running) == 4 * 384 &&
               load(host_->secondary_threads_running) == 3 * 1024;
    })) << "every block of both grids is resident at once";

    // A copy on a stream of its own completes while both grids run.
    std::uint32_t small[64] = {};
    ASSERT_EQ(cudaStreamCreate(&s3), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbolAsync(small, simt_test_small, sizeof(small), 0,
                                        cudaMemcpyDeviceToHost, s3),
              cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s3), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s3), cudaSuccess);
    // The queries come after the copy has finished, so they prove that it overlapped the grids and
    // did not wait for them to end.
    EXPECT_EQ(cudaStreamQuery(s1), cudaErrorNotReady);
    EXPECT_EQ(cudaStreamQuery(s2), cudaErrorNotReady);
    EXPECT_EQ(load(host_->primary_exited), 0u);

    // One increment ends both grids, since both were given the same control page.
    bump_version();
    EXPECT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
    EXPECT_EQ(load(host_->primary_exited), 4u * 384) << "s1 returns only after the grid exited";
    EXPECT_EQ(cudaStreamSynchronize(s2), cudaSuccess);
    EXPECT_EQ(load(host_->secondary_exited), 3u * 1024);
    EXPECT_EQ(load(host_->shared_private_errors), 0u);
    EXPECT_EQ(cudaStreamQuery(s1), cudaSuccess);
    cudaStreamDestroy(s1);
    cudaStreamDestroy(s2);
}

TEST_F(Streams, LegacyStreamWaitsBehindABlockingStreamButNonBlockingStreamsDoNot) {
    cudaStream_t blocking, non_blocking;
    ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&non_blocking, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(launch_primary(blocking, 1), cudaSuccess);
    ASSERT_TRUE(eventually([&] { return load(host_->primary_threads_running) == 384; }));

    std::uint32_t* words = nullptr;
    ASSERT_EQ(cudaMalloc(&words, 4096), cudaSuccess);
    // The call returns at once with the memset still queued behind the blocking stream's grid. The
    // trace line and the query below confirm that it is waiting.
    ASSERT_EQ(cudaMemsetAsync(words, 1, 4096, nullptr), cudaSuccess);
    EXPECT_TRUE(trace_contains("default-stream operation waits behind a running kernel"));
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);

    // This writes to the same words as the queued memset, so the final value tells which of the
    // two ran last.
    ASSERT_EQ(cudaMemsetAsync(words, 2, 4096, non_blocking), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(non_blocking), cudaSuccess);

    // The version must change before the default stream is waited for: its memset cannot start
    // until the grid ends. It then overwrites the bytes of 2 with 1, giving 0x01010101; the
    // opposite order would leave 0x02020202.
    bump_version();
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    std::uint32_t first = 0;
    ASSERT_EQ(cudaMemcpy(&first, words, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(first, 0x01010101u) << "the legacy memset ran after the non-blocking one";
    cudaStreamDestroy(blocking);
    cudaStreamDestroy(non_blocking);
}

TEST_F(Streams, OperationsOfOneStreamRunInOrder) {
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    std::uint32_t* words = nullptr;
    ASSERT_EQ(cudaMalloc(&words, 1024 * 4), cudaSuccess);
    std::vector<std::uint32_t> host(1024, 5);
    ASSERT_EQ(cudaMemcpyAsync(words, host.data(), 4096, cudaMemcpyHostToDevice, s), cudaSuccess);
    ASSERT_EQ(launch(add_one, 4, 256, 0, s, words, 1024u), cudaSuccess);
    ASSERT_EQ(launch(add_two, 4, 256, 0, s, words, 1000u), cudaSuccess);
    std::vector<std::uint32_t> back(1024);
    ASSERT_EQ(cudaMemcpyAsync(back.data(), words, 4096, cudaMemcpyDeviceToHost, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    // Words start at 5, and add_one covers all 1024 while add_two covers the first 1000: 5 + 1 + 2
    // = 8 below index 1000 and 5 + 1 = 6 from there on. A copy that ran out of turn would give
    // other values.
    for (unsigned int i = 0; i < 1024; ++i) ASSERT_EQ(back[i], i < 1000 ? 8u : 6u) << i;
    cudaStreamDestroy(s);
}

TEST_F(Streams, ReplacedKernelRunsInsteadOfTheOriginal) {
    ASSERT_TRUE(lumra::sim::cuda::replace_kernel("add_one", "add_two"));
    // record_ids takes no parameters while add_one takes a pointer and a count. The refused call
    // must also leave the earlier replacement in force, which the launch below relies on.
    EXPECT_FALSE(lumra::sim::cuda::replace_kernel("add_one", "record_ids"))
        << "a double must have the same parameters";
    std::uint32_t* words = nullptr;
    ASSERT_EQ(cudaMalloc(&words, 256 * 4), cudaSuccess);
    ASSERT_EQ(launch(add_one, 1, 256, 0, nullptr, words, 256u), cudaSuccess);
    std::uint32_t first = 0;
    ASSERT_EQ(cudaMemcpy(&first, words, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    // The launch names add_one, which would have added 1; the 2 comes from add_two.
    EXPECT_EQ(first, 2u);
}

// One row of the launch table: name becomes the test's suffix, shared is the dynamic shared memory
// in bytes, and expected is both the launch's result and the last error it leaves.
struct LaunchCase {
    const char* name;
    dim3 grid;
    dim3 block;
    size_t shared;
    cudaError_t expected;
};

class LaunchLimits : public FreshGpu, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchLimits, LaunchOutsideTheLimitsFailsAsCudaDoes) {
    const LaunchCase& c = GetParam();
    std::uint32_t* words = nullptr;
    ASSERT_EQ(cudaMalloc(&words, 1 << 20), cudaSuccess);
    EXPECT_EQ(launch(add_one, c.grid, c.block, c.shared, nullptr, words, 16u), c.expected);
    EXPECT_EQ(cudaGetLastError(), c.expected);
    // The first read returned the error and cleared it, so a second one finds success; a sticky
    // error would still be there.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "launch errors are not sticky";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// Each failing row breaks a limit by itself, mostly by the smallest step. 512 threads fit the
// device but exceed add_one's own bound of 256, hence a different error from 1025. 48 * 1024 + 1
// is refused with a third error, while the last row asks for exactly 48 * 1024 and runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchLimits,
    ::testing::Values(LaunchCase{"ZeroBlocks", dim3(0), dim3(256), 0, cudaErrorInvalidConfiguration},
                      LaunchCase{"ZeroThreads", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
                      LaunchCase{"ThreadsAboveDevice", dim3(1), dim3(1025), 0,
                                 cudaErrorInvalidConfiguration},
                      LaunchCase{"BlockZAbove64", dim3(1), dim3(1, 1, 65), 0,
                                 cudaErrorInvalidConfiguration},
                      LaunchCase{"ThreadsAboveLaunchBound", dim3(1), dim3(512), 0,
                                 cudaErrorLaunchOutOfResources},
                      LaunchCase{"DynamicSharedAboveDefaultMaximum", dim3(1), dim3(256),
                                 48 * 1024 + 1, cudaErrorInvalidValue},
                      LaunchCase{"GridYAbove65535", dim3(1, 65536), dim3(256), 0,
                                 cudaErrorInvalidConfiguration},
                      LaunchCase{"AtTheDefaultSharedMaximum", dim3(2), dim3(256), 48 * 1024,
                                 cudaSuccess}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FreshGpu, DynamicSharedMaximumIsSetPerKernelUpToTheOptInLimit) {
    // 0x18C01 is 101377, one byte more than 99 * 1024.
    EXPECT_EQ(cudaFuncSetAttribute(add_one, cudaFuncAttributeMaxDynamicSharedMemorySize, 0x18C01),
              cudaErrorInvalidValue);
    ASSERT_EQ(cudaFuncSetAttribute(add_one, cudaFuncAttributeMaxDynamicSharedMemorySize, 0x9200),
              cudaSuccess);
    ASSERT_EQ(cudaFuncSetAttribute(add_one, cudaFuncAttributePreferredSharedMemoryCarveout, 100),
              cudaSuccess);
    cudaFuncAttributes a{};
    ASSERT_EQ(cudaFuncGetAttributes(&a, add_one), cudaSuccess);
    EXPECT_EQ(a.maxDynamicSharedSizeBytes, 0x9200);
    EXPECT_EQ(a.preferredShmemCarveout, 100);
    EXPECT_EQ(a.maxThreadsPerBlock, 256);
    std::uint32_t* words = nullptr;
    ASSERT_EQ(cudaMalloc(&words, 4096), cudaSuccess);
    // 0x9201 is below the 48 KiB default, so its refusal shows that the attribute can lower the
    // maximum as well as raise it. The next launch, one byte smaller, is accepted.
    EXPECT_EQ(launch(add_one, 1, 256, 0x9201, nullptr, words, 16u), cudaErrorInvalidValue);
    EXPECT_EQ(launch(add_one, 1, 256, 0x9200, nullptr, words, 16u), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(FreshGpu, DynamicSharedMemoryIsPrivateToEachBlockAndSharedWithinIt) {
    std::uint32_t* errors = nullptr;
    ASSERT_EQ(cudaMalloc(&errors, 4), cudaSuccess);
    ASSERT_EQ(cudaMemset(errors, 0, 4), cudaSuccess);
    // The kernel takes the size in words, so each block is told about 0x9200 / 4 = 9344 of them.
    // All four blocks report into the one counter, which is why it is zeroed first.
    ASSERT_EQ(launch(dynamic_shared_blocks, 4, 512, 0x9200, nullptr, 0x9200u / 4, errors),
              cudaSuccess);
    // Starting at 1 keeps a copy that wrote nothing from passing. No synchronize is needed before
    // it, since the copy and the launch both use the default stream and run in order.
    std::uint32_t bad = 1;
    ASSERT_EQ(cudaMemcpy(&bad, errors, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(bad, 0u);
}

}  // namespace
