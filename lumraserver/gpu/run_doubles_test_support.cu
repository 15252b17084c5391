// Small kernels that stand in for the engine's run kernels in the run-loop tests. They keep
// the contract the host relies on: the prologue learns the IPC page, every warp of the
// persistent pair zeroes its watchdog stamp while it runs, and all of them exit when the
// requested version differs from the running one.
#include "lumraserver/gpu/run_doubles_test_support.h"

SIMT_DEVVAR(RunDoublesSeen, run_doubles_seen, sizeof(RunDoublesSeen));
SIMT_DEVVAR(lumra::IPCPage*, run_doubles_ipc, 8);
SIMT_DEVVAR(uint32_t, run_doubles_silent_warp, 4);  // 1 + primary warp that never answers

namespace {

SIMT_DEV bool versions_differ(lumra::IPCPage* page) {
    return simt::ld_acquire_sys(&page->requested_version) !=
           simt::ld_acquire_sys(&page->running_version);
}

SIMT_DEV void answer_until_stopped(uint32_t* stamp, bool silent) {
    lumra::IPCPage* page = simt::ld_acquire_sys(&run_doubles_ipc);
    while (!versions_differ(page)) {
        if (!silent && simt::lane_id() == 0) simt::st_release_sys(stamp, 0u);
        simt::pause(100000);
    }
}

}  // namespace

SIMT_KERNEL(512, double_prologue_ipc, lumra::IPCPage* page, int cpu_nr) {
    if (blockIdx.x == 0 && threadIdx.x == 0) {
        simt::st_release_sys(&run_doubles_ipc, page);
        simt::st_release_sys(&run_doubles_seen.cpu_nr, cpu_nr);
        simt::set_assert_flag(&page->gpu_asserted);
        simt::dprintf("prologue of %d cpus on %s\n", cpu_nr, "the test doubles");
    }
}

SIMT_KERNEL(1, double_prologue_grid, int nrq_min, int primary_block_nr) {
    simt::st_release_sys(&run_doubles_seen.nrq, nrq_min);
    simt::st_release_sys(&run_doubles_seen.primary_blocks, primary_block_nr);
}

SIMT_KERNEL(512, double_prologue_common) {
    if (blockIdx.x == 0 && threadIdx.x == 0)
        simt::atomic_add<simt::relaxed, simt::device>(&run_doubles_seen.prologues, 1);
}

SIMT_KERNEL(384, double_primary, int nrq_min) {
    (void)nrq_min;
    if (threadIdx.x == 0)
        simt::atomic_add<simt::relaxed, simt::device>(&run_doubles_seen.primary_block_starts, 1);
    const uint32_t warp = blockIdx.x * lumra::kPrimaryWarpsPerBlock + simt::warp_id();
    const bool silent = simt::ld_acquire_sys(&run_doubles_silent_warp) == warp + 1;
    answer_until_stopped(&simt::ld_acquire_sys(&run_doubles_ipc)->primary_stamps[warp], silent);
    if (threadIdx.x == 0)
        simt::atomic_add<simt::relaxed, simt::device>(&run_doubles_seen.primary_block_ends, 1);
}

SIMT_KERNEL(1024, double_secondary, int cpu_nr) {
    (void)cpu_nr;
    const uint32_t warp = blockIdx.x * lumra::kSecondaryWarpsPerBlock + simt::warp_id();
    answer_until_stopped(&simt::ld_acquire_sys(&run_doubles_ipc)->secondary_stamps[warp], false);
}

// A primary grid whose background pass publishes only as the run is being stopped, as a pass
// warp that had not begun when the stop came: after the version change one warp holds pages of
// instance 3 and publishes a finished pass of group 0 once the host has released them, which it
// does while it waits for the grids to exit.
SIMT_KERNEL(384, double_primary_publishes_late, int nrq_min) {
    (void)nrq_min;
    lumra::IPCPage* page = simt::ld_acquire_sys(&run_doubles_ipc);
    const uint32_t warp = blockIdx.x * lumra::kPrimaryWarpsPerBlock + simt::warp_id();
    answer_until_stopped(&page->primary_stamps[warp], false);
    if (warp != 0 || simt::lane_id() != 0) return;
    simt::st_release_sys(&page->held_insts, 1u << 3);
    while ((simt::ld_acquire_sys(&page->released_insts) >> 3 & 1u) == 0) simt::pause(100000);
    simt::st_relaxed_sys(&page->bg_pos, std::uint64_t(4096));
    simt::st_relaxed_sys(&page->bg_end, std::uint64_t(4096));
    simt::st_relaxed_sys(&page->rebuild_member_nr, 0u);
    simt::fence_system();
    simt::st_release_sys(&page->rebuilding_dg_id, std::int16_t(0));
}

// A secondary grid that ends at once, as a faulted one would.
SIMT_KERNEL(1024, double_secondary_quits, int cpu_nr) { (void)cpu_nr; }

// A secondary grid that traps, as a faulted one does: the error stays with the context.
SIMT_KERNEL(1024, double_secondary_traps, int cpu_nr) {
    (void)cpu_nr;
    if (blockIdx.x == 0 && threadIdx.x == 0) simt::trap();
}

// A primary grid that asserts once it runs.
SIMT_KERNEL(384, double_primary_asserts, int nrq_min) {
    if (blockIdx.x == 0 && threadIdx.x == 0) SIMT_ASSERT(nrq_min < 0, "queue count %d", nrq_min);
    answer_until_stopped(
        &simt::ld_acquire_sys(&run_doubles_ipc)
             ->primary_stamps[blockIdx.x * lumra::kPrimaryWarpsPerBlock + simt::warp_id()],
        false);
}

// A prologue that faults, as one that reaches an address it must not: the error stays with the
// context.
SIMT_KERNEL(1, double_prologue_grid_traps, int nrq_min, int primary_block_nr) {
    (void)nrq_min;
    (void)primary_block_nr;
    simt::trap();
}

// A prologue that asserts on what it is given, as the engine's does on a geometry it cannot run.
SIMT_KERNEL(1, double_prologue_grid_asserts, int nrq_min, int primary_block_nr) {
    (void)nrq_min;
    SIMT_ASSERT(primary_block_nr < 0, "primary blocks %d", primary_block_nr);
}
