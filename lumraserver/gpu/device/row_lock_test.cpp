// The row lock under contention on the SIMT executor, whose atomics keep the order the device
// code names and no stronger one: leaders of warps in different blocks (one OS thread each)
// take the same rows over and over, and no two are ever inside at once. The counter behind the
// lock is a plain word, so that the thread sanitizer also checks that each holder's release
// orders its accesses before the next holder's.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "row_lock.h"

namespace lumra::dev {
namespace {

struct Contention {
    std::uint32_t inside;     // holders inside the lock right now
    std::uint32_t overlaps;   // times a holder found another one inside
    std::uint32_t counter;    // a plain word only holders touch
    std::uint32_t stamps[4];  // the waiters' progress stamps
};

SIMT_DEVVAR(Contention, row_lock_contention, sizeof(Contention));

// Block b's leader takes its rows `rounds` times; the last block plays the background pass.
// Every range overlaps every other one in row 4, and the ranges differ, so that a taker also
// meets slots whose range it must compare.
SIMT_KERNEL(32, contend_for_rows, std::uint32_t rounds) {
    if (simt::lane_id() != 0) return;
    Contention& c = row_lock_contention;
    const std::uint32_t b = blockIdx.x;
    const std::uint32_t slot = b + 1 == gridDim.x ? kPassWarp : b;
    Waiter t{&c.stamps[b], 0};
    for (std::uint32_t r = 0; r < rounds; ++r) {
        const std::uint64_t lo = (r + b) % 5, hi = 4 + (r * 7 + b) % 3;
        if (!row_lock_acquire(slot, 0, lo, hi, t)) return;
        if (simt::atomic_add<simt::relaxed, simt::device>(&c.inside, 1u) != 0)
            simt::atomic_add<simt::relaxed, simt::device>(&c.overlaps, 1u);
        const std::uint32_t seen = c.counter;
        // The first holder stays until every other taker has drawn its ticket: they all wait
        // for it, however the blocks' threads happen to start.
        if (seen == 0)
            while (simt::load<simt::relaxed, simt::device>(&g_run.lock_ticket) < gridDim.x)
                simt::pause();
        simt::pause(50);  // the other takers run meanwhile
        c.counter = seen + 1;
        simt::atomic_sub<simt::relaxed, simt::device>(&c.inside, 1u);
        row_lock_release(slot);
    }
}

class RowLock : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RowLock, TakersInDifferentBlocksNeverHoldOverlappingRowsAtOnce) {
    const std::uint32_t blocks = GetParam();
    const std::uint32_t rounds = 2000;
    EngineRun run{};
    run.io_warps = blocks - 1;
    ASSERT_EQ(cudaMemcpyToSymbol(g_run, &run, sizeof run), cudaSuccess);
    static RowLockSlot slots[kWarpContexts];
    std::memset(slots, 0, sizeof slots);
    ASSERT_EQ(cudaMemcpyToSymbol(g_row_locks, slots, sizeof slots), cudaSuccess);
    const Contention zero{};
    ASSERT_EQ(cudaMemcpyToSymbol(row_lock_contention, &zero, sizeof zero), cudaSuccess);

    std::uint32_t n = rounds;
    void* args[] = {&n};
    ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&contend_for_rows), dim3(blocks),
                               dim3(32), args, 0, nullptr),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    Contention seen{};
    ASSERT_EQ(cudaMemcpyFromSymbol(&seen, row_lock_contention, sizeof seen), cudaSuccess);
    EXPECT_EQ(seen.overlaps, 0u) << "two takers held overlapping rows at once";
    EXPECT_EQ(seen.counter, blocks * rounds) << "an update behind the lock was lost";
    EngineRun after{};
    ASSERT_EQ(cudaMemcpyFromSymbol(&after, g_run, sizeof after), cudaSuccess);
    EXPECT_EQ(after.lock_ticket, std::uint64_t(blocks) * rounds);
    EXPECT_GE(after.lock_waits, blocks - 1) << "the takers never met: the case shows nothing";
}

// Two I/O warps, and two with the background pass.
INSTANTIATE_TEST_SUITE_P(Takers, RowLock, ::testing::Values(2u, 3u));

}  // namespace
}  // namespace lumra::dev
