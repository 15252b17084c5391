// The SIMT executor against CUDA's documented results: launch geometry, barriers, warp
// votes and shuffles, atomics across blocks, shared memory, persistent grids on streams,
// and what happens to kernels that break the rules.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <vector>

#include "cuda_test_support.h"
#include "simt_test_kernels.h"

using namespace cuda_test;
using lumra::sim::cuda::ExecutorMode;

namespace {

class Executor : public FreshGpu, public ::testing::WithParamInterface<ExecutorMode> {
protected:
    void SetUp() override {
        FreshGpu::SetUp();
        lumra::sim::cuda::set_executor_mode(GetParam(), 7);
    }
};

TEST_P(Executor, EveryThreadOfTheGridRunsExactlyOnceWithItsIds) {
    ASSERT_EQ(launch(record_ids, simt_test::kIdBlocks, simt_test::kIdThreads, 0, nullptr),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<std::uint32_t> hits(simt_test::kIdBlocks * simt_test::kIdThreads);
    std::vector<std::uint32_t> order(hits.size());
    ASSERT_EQ(cudaMemcpyFromSymbol(hits.data(), simt_test_hits, hits.size() * 4), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(order.data(), simt_test_order, order.size() * 4), cudaSuccess);
    for (std::size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i], 1u) << "thread " << i;
        EXPECT_EQ(order[i], (i / 512) << 16 | (i % 512)) << "thread " << i;
    }
}

TEST_P(Executor, SyncthreadsSeparatesThePhasesOfABlock) {
    std::uint32_t* out = nullptr;
    ASSERT_EQ(cudaMalloc(&out, 2 * 512 * 4), cudaSuccess);
    ASSERT_EQ(launch(barrier_phases, 1, 512, 0, nullptr, out), cudaSuccess);
    std::vector<std::uint32_t> host(2 * 512);
    ASSERT_EQ(cudaMemcpy(host.data(), out, host.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (unsigned int t = 0; t < 512; ++t) {
        // Thread t reads stage[t-1] = stage0[t] + 1 = 3t + 1.
        EXPECT_EQ(host[t], 3 * t + 1) << "thread " << t;
        EXPECT_EQ(host[512 + t], 256u) << "__syncthreads_count, thread " << t;
    }
}

TEST_P(Executor, WarpVotesAndShufflesGiveCudasResults) {
    ASSERT_EQ(launch(warp_collectives, 1, simt_test::kWarpTestThreads, 0, nullptr), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    simt_test::WarpResults r{};
    ASSERT_EQ(cudaMemcpyFromSymbol(&r, simt_test_warp, sizeof(r)), cudaSuccess);

    std::uint32_t ballot = 0;
    for (unsigned int lane = 0; lane < 32; lane += 3) ballot |= 1u << lane;
    for (unsigned int t = 0; t < simt_test::kWarpTestThreads; ++t) {
        const unsigned int lane = t & 31;
        const unsigned int warp_base = t & ~31u;
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(r.ballot[t], ballot);
        EXPECT_EQ(r.any_all[t], 1u | 2u);
        // A source lane past the end of the warp returns the caller's own value, so the
        // upper lanes double their partial sums; lane 0 ends with the warp's total.
        int partial[32];
        for (unsigned int i = 0; i < 32; ++i) partial[i] = static_cast<int>(warp_base + i) + 1;
        for (unsigned int offset = 16; offset > 0; offset /= 2) {
            int next[32];
            for (unsigned int i = 0; i < 32; ++i)
                next[i] = partial[i] + (i + offset < 32 ? partial[i + offset] : partial[i]);
            std::memcpy(partial, next, sizeof(partial));
        }
        EXPECT_EQ(r.reduce_down[t], partial[lane]);
        if (lane == 0) {
            int sum = 0;
            for (unsigned int i = 0; i < 32; ++i) sum += static_cast<int>(warp_base + i) + 1;
            EXPECT_EQ(r.reduce_down[t], sum);
        }
        EXPECT_EQ(r.broadcast[t], static_cast<int>((warp_base + 7) * 10));
        EXPECT_EQ(r.butterfly[t], static_cast<int>(lane ^ 1));
        int scan = 0;
        for (unsigned int i = lane & ~7u; i <= lane; ++i) scan += static_cast<int>(i);
        EXPECT_EQ(r.scan_up8[t], scan);
        std::uint64_t wide = (std::uint64_t(warp_base + 31 - lane) << 40) | 0xABCDu;
        EXPECT_EQ(r.wide[t], wide);
        unsigned int neighbour = lane < 16 ? (lane + 1) & 15 : 16 + ((lane - 16 + 1) & 15);
        EXPECT_EQ(r.divergent[t], static_cast<int>((warp_base + neighbour) * 2));
    }
}

TEST_P(Executor, AtomicsLoseNoUpdateAcrossBlocks) {
    simt_test::AtomicResults init{};
    init.min = 0xFFFFFFFFu;
    ASSERT_EQ(cudaMemcpyToSymbol(simt_test_atomics, &init, sizeof(init)), cudaSuccess);
    ASSERT_EQ(launch(atomics_across_blocks, simt_test::kAtomicBlocks, simt_test::kAtomicThreads,
                     0, nullptr),
              cudaSuccess);
    simt_test::AtomicResults r{};
    ASSERT_EQ(cudaMemcpyFromSymbol(&r, simt_test_atomics, sizeof(r)), cudaSuccess);
    const unsigned long long n = simt_test::kAtomicBlocks * simt_test::kAtomicThreads;
    EXPECT_EQ(r.sum, n * (n - 1) / 2);
    EXPECT_EQ(r.max, n - 1);
    EXPECT_EQ(r.min, 0u);
    EXPECT_EQ(r.bits, 0xFFFFFFFFu);
    EXPECT_EQ(r.lock, 0u);
    EXPECT_EQ(r.locked_counter, n / 32);
    EXPECT_GE(r.exch_seen, 1u);
    EXPECT_LE(r.exch_seen, n);
}

// Each lane counts its steps into its word and reads its neighbour's after each: the lanes of
// a warp move through their work together, a few steps apart, as they do on the GPU (a lane
// that ran its whole loop before its neighbour started would see it 1024 steps behind). A step
// is one store through the accessors, or (bulk) the lane's share of a page of 16 words written
// with plain stores and noted as such, as the parity code's vector steps write theirs.
SIMT_KERNEL(64, lanes_in_step, std::uint32_t* counts, std::uint32_t* lags, std::uint64_t* shares,
            int bulk) {
    const unsigned int me = threadIdx.x;
    std::uint32_t lag = 0;
    for (std::uint32_t k = 1; k <= 1024; ++k) {
        if (bulk != 0) {
            for (unsigned int i = 0; i < 16; ++i) shares[me * 16 + i] = k;
            simt::cpu::note_stores(16);
            std::atomic_ref<std::uint32_t>(counts[me]).store(k, std::memory_order_relaxed);
        } else {
            simt::st_relaxed_sys(&counts[me], k);
        }
        const std::uint32_t theirs = simt::ld_relaxed_sys(&counts[me ^ 1u]);
        lag = std::max(lag, theirs > k ? theirs - k : k - theirs);
    }
    lags[me] = lag;
}

// Warp 0: lane 0 posts jobs 1..n, each between two barriers; lanes 1-31 end a job and wait
// for the next in one call, and note each job they see and each they see out of turn. Warp 1:
// every lane meets both barriers in one call, n times, and counts its rounds.
SIMT_KERNEL(64, twice_jobs, std::uint32_t* words, std::uint32_t n) {
    std::uint32_t* job = &words[0];
    std::uint32_t* seen = &words[32];
    std::uint32_t* out_of_turn = &words[64];
    std::uint32_t* rounds = &words[96];
    const unsigned int lane = simt::lane_id();
    if (simt::warp_id() == 1) {
        for (std::uint32_t i = 0; i < n; ++i) simt::syncwarp_twice(simt::kFullMask);
        rounds[lane] = n;
        return;
    }
    if (lane == 0) {
        for (std::uint32_t i = 1; i <= n + 1; ++i) {
            simt::st_relaxed_sys(job, i <= n ? i : 0u);
            simt::syncwarp(simt::kFullMask);  // the job is out
            if (i <= n) simt::syncwarp(simt::kFullMask);  // every share is done
        }
        return;
    }
    simt::syncwarp(simt::kFullMask);
    std::uint32_t last = 0;
    for (std::uint32_t j = simt::ld_relaxed_sys(job); j != 0; j = simt::ld_relaxed_sys(job)) {
        if (j != last + 1) simt::st_relaxed_sys(&out_of_turn[lane], out_of_turn[lane] + 1);
        simt::st_relaxed_sys(&seen[lane], seen[lane] + 1);
        last = j;
        simt::syncwarp_twice(simt::kFullMask);
    }
}

TEST_P(Executor, LanesThatMeetTwoBarriersInOneCallSeeEveryJobOnce) {
    constexpr std::uint32_t kJobs = 200;
    std::uint32_t* words = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&words), 128 * 4), cudaSuccess);
    ASSERT_EQ(cudaMemset(words, 0, 128 * 4), cudaSuccess);
    ASSERT_EQ(launch(twice_jobs, 1, 64, 0, nullptr, words, kJobs), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<std::uint32_t> out(128);
    ASSERT_EQ(cudaMemcpy(out.data(), words, out.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (unsigned int lane = 1; lane < 32; ++lane) {
        EXPECT_EQ(out[32 + lane], kJobs) << "jobs seen by lane " << lane;
        EXPECT_EQ(out[64 + lane], 0u) << "jobs lane " << lane << " saw out of turn";
    }
    for (unsigned int lane = 0; lane < 32; ++lane)
        EXPECT_EQ(out[96 + lane], kJobs) << "rounds of warp 1 lane " << lane;
    cudaFree(words);
}

// Warp 0 votes on `stop` until a lane sees it set: its lanes meet nobody but each other and
// never pause. Warp 1 sets it. The second warp gets its turn on the block's thread all the
// same, or the launch never ends.
SIMT_KERNEL(64, lanes_that_only_meet_each_other, std::uint32_t* stop) {
    if (simt::warp_id() == 1) {
        if (simt::lane_id() == 0) simt::st_relaxed_sys(stop, 1u);
        return;
    }
    while (!simt::any(simt::kFullMask, simt::ld_relaxed_sys(stop) != 0)) {
    }
}

TEST_P(Executor, AWarpWhoseLanesOnlyMeetEachOtherLeavesTheOtherWarpsTheirTurn) {
    std::uint32_t* stop = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&stop), 4), cudaSuccess);
    ASSERT_EQ(cudaMemset(stop, 0, 4), cudaSuccess);
    ASSERT_EQ(launch(lanes_that_only_meet_each_other, 1, 64, 0, nullptr, stop), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cudaFree(stop);
}

class ExecutorTurns : public FreshGpu {};

TEST_F(ExecutorTurns, LanesOfAWarpStepThroughTheirStoresTogether) {
    for (const int bulk : {0, 1}) {
        std::uint32_t* words = nullptr;
        std::uint64_t* shares = nullptr;
        ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&words), 128 * 4), cudaSuccess);
        ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&shares), 64 * 16 * 8), cudaSuccess);
        ASSERT_EQ(cudaMemset(words, 0, 128 * 4), cudaSuccess);
        ASSERT_EQ(launch(lanes_in_step, 1, 64, 0, nullptr, words, words + 64, shares, bulk),
                  cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<std::uint32_t> out(128);
        std::vector<std::uint64_t> written(64 * 16);
        ASSERT_EQ(cudaMemcpy(out.data(), words, 128 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(written.data(), shares, written.size() * 8, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        for (unsigned int lane = 0; lane < 64; ++lane) {
            EXPECT_EQ(out[lane], 1024u) << "lane " << lane << ", bulk " << bulk;
            EXPECT_LE(out[64 + lane], 64u)
                << "lane " << lane << " ran ahead of its neighbour, bulk " << bulk;
            if (bulk != 0) {
                for (unsigned int i = 0; i < 16; ++i)
                    EXPECT_EQ(written[lane * 16 + i], 1024u) << "lane " << lane << " word " << i;
            }
        }
        cudaFree(words);
        cudaFree(shares);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Executor,
                         ::testing::Values(ExecutorMode::Threads, ExecutorMode::Deterministic),
                         [](const auto& info) {
                             return info.param == ExecutorMode::Threads ? "Threads"
                                                                        : "Deterministic";
                         });

}  // namespace
