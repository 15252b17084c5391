// The GPU engine's kernels and the device variables the host shares with them.
//
// A run: prologue_ipc takes the launched groups from the IPC page's active slots, prologue_grid
// gives the I/O warps their queues and pool pages, prologue_common takes the group queues'
// positions from nvme_qps; then the persistent pair runs until the host raises
// requested_version above running_version. gpu_nvme_main: warps 0-9 of each block are I/O
// warps (io_warp.h), warp 10 of block 0 runs the background pass (background_pass.h: its
// reconstruction needs more registers than a 1024-thread block of gpu_k2 may use), the others
// only keep their stamps; gpu_k2: block 2 warp 0 is the coordinator, the other warps keep
// their stamps until the run ends. Every warp's leader runs its role; in the I/O warps and the
// pass's warp the other lanes share the page work of every step with it (warp_team.h), and
// elsewhere they wait in the warp barrier at the kernel's end (where they cost nothing: on the
// executor a lane held in a barrier is neither resumed nor keeps its block awake). Every
// block of gpu_nvme_main first stages the GF(2^8) tables in its shared memory (gf_stage.h).
#include "gpu_queue.h"

#include "background_pass.h"
#include "engine_state.h"
#include "gf256.h"
#include "gf_stage.h"
#include "inflight_pools.h"
#include "io_warp.h"
#include "member_io.h"
#include "raid_io.h"
#include "warp_team.h"

SIMT_DEFINE_RUNTIME_VARIABLES();

SIMT_DEVVAR(lumra::LUMRA_DMA_Pool, dma_pool, 4264);
SIMT_DEVVAR(int64_t[lumra::kAddrOffsCount], addr_offs, 4096);
SIMT_DEVVAR(lumra::NVMeQueuePair[lumra::kQueuePairCount], nvme_qps, 331776);
SIMT_DEVVAR(uint64_t* [128], kern_paddr_tbls, 1024);
SIMT_DEVVAR(uint64_t* [128], gpu_paddr_tbls, 1024);
SIMT_DEVVAR(uint64_t, bar1_paddr_base, 8);
SIMT_DEVVAR(uint64_t, bar1_gaddr_base, 8);
SIMT_DEVVAR(uint64_t, bar1_page_nr, 8);
SIMT_DEVVAR(uint64_t*, bar1_paddr_tbl, 8);
SIMT_DEVVAR(uint64_t, bar1_gaddr_pdprp, 8);
SIMT_DEVVAR(uint64_t, bar1_gaddr_pdp2p, 8);
SIMT_DEVVAR(uint64_t[3], bar1_counter_pages, 24);
SIMT_DEVVAR(uint32_t, cc_event_nr, 4);
SIMT_DEVVAR(uint64_t[lumra::kCcEventCapacity], cc_event_list, 65536);
SIMT_DEVVAR(uint32_t, raid_pool_used, 4);
SIMT_DEVVAR(lumra::RaidCmdPool, raid_cmd_pool, 4210688);
SIMT_DEVVAR(lumra::ParityJobPool, pjob_pool, 136314904);
SIMT_DEVVAR(lumra::IPCPage*, ipc, 8);

SIMT_DEVVAR(uint32_t[256], glb_gf8log2_tbl, 1024);
SIMT_DEVVAR(uint32_t[512], glb_gf8pow2_tbl, 2048);
SIMT_DEVVAR(lumra::dev::GroupRun[lumra::kMaxDriveGroups], g_groups,
            sizeof(lumra::dev::GroupRun) * 4);
SIMT_DEVVAR(lumra::dev::EngineRun, g_run, sizeof(lumra::dev::EngineRun));
SIMT_DEVVAR(lumra::dev::WarpCtx[lumra::dev::kWarpContexts], g_warps,
            sizeof(lumra::dev::WarpCtx) * lumra::dev::kWarpContexts);
SIMT_DEVVAR(lumra::dev::RowLockSlot[lumra::dev::kWarpContexts], g_row_locks,
            sizeof(lumra::dev::RowLockSlot) * lumra::dev::kWarpContexts);
SIMT_DEVVAR(lumra::dev::GroupQueueRun[lumra::kMaxDriveGroups * lumra::kGroupQueues], g_gq,
            sizeof(lumra::dev::GroupQueueRun) * lumra::kMaxDriveGroups * lumra::kGroupQueues);
SIMT_DEVVAR(lumra::dev::CcState, g_cc, sizeof(lumra::dev::CcState));

SIMT_CONST(uint32_t, _CCP_NONE, 0);
SIMT_CONST(uint32_t, _CCP_STOP_ON_ERROR, 1);
SIMT_CONST(uint32_t, _CCP_AUTO_FIX, 2);
SIMT_CONST(uint32_t, CCE_FOUND_INCONSISTENT, 1);
SIMT_CONST(uint32_t, CCE_FORCE_RESYNCED, 2);
SIMT_CONST(uint32_t, CCE_REPAIRED, 3);

namespace {

using namespace lumra::dev;

SIMT_DEV bool leader() { return blockIdx.x == 0 && threadIdx.x == 0; }

// Takes one active slot of the IPC page; false (with an assertion) for a slot the kernels
// cannot run.
SIMT_DEV void load_group(lumra::IPCPage* page, std::uint32_t dg, std::uint32_t* used_instances) {
    GroupRun& g = g_groups[dg];
    lumra::DGLaunchSlot& slot = page->active[dg];
    g.launched = 0;
    g.present = g.rebuilding = g.online = 0;
    const std::uint32_t n = simt::ld_relaxed_sys(&slot.member_nr);
    if (n == 0) return;
    const std::uint16_t mode = simt::ld_relaxed_sys(&slot.mode);
    const std::uint16_t state = simt::ld_relaxed_sys(&slot.state);
    const std::uint8_t zero_init = simt::ld_relaxed_sys(&slot.zero_init);
    const std::uint64_t total = simt::ld_relaxed_sys(&slot.total_blocks);
    if (!make_geometry(mode, n, total, zero_init != 0, &g.geo)) {
        SIMT_ASSERT(false, "DG%u: mode %u with %u members cannot run", dg, unsigned(mode), n);
        return;
    }
    g.read_only = (simt::ld_relaxed_sys(&slot.flags) & lumra::kSlotReadOnly) != 0;
    g.zero_init = zero_init != 0;
    g.in_sync = state == kDgsInit || state == kDgsResync;
    g.rescue = state == kDgsRescue;
    g.sync_pos = simt::ld_relaxed_sys(&slot.position);
    for (std::uint32_t m = 0; m < n; ++m) {
        lumra::DGMemberEntry& e = slot.members[m];
        MemberRun& r = g.m[m];
        r.inst = simt::ld_relaxed_sys(&e.instance);
        r.state = simt::ld_relaxed_sys(&e.state);
        r.type_flags = simt::ld_relaxed_sys(&e.type_flags);
        const std::uint8_t shift_qlen = simt::ld_relaxed_sys(&e.shift_qlen);
        r.lba_shift = shift_qlen >> 4;
        const std::uint32_t qlen = shift_qlen & 0xFu;
        r.depth = qlen >= 9 ? lumra::kDriveQueueEntries : 1u << qlen;
        r.rebuild_pos = 0;
        if (r.state != kPdOnline && r.state != kPdRebuild) continue;
        SIMT_ASSERT(r.inst < lumra::kDriveSlots, "DG%u: member %u has instance %u", dg, m,
                    unsigned(r.inst));
        SIMT_ASSERT(r.lba_shift >= 9 && r.lba_shift <= 12, "DG%u: member %u has LBA shift %u", dg,
                    m, unsigned(r.lba_shift));
        SIMT_ASSERT(r.depth >= 2, "DG%u: member %u has queue length %u", dg, m, r.depth);
        if (r.inst >= lumra::kDriveSlots || r.lba_shift < 9 || r.lba_shift > 12 || r.depth < 2)
            return;
        SIMT_ASSERT((*used_instances >> r.inst & 1u) == 0, "DG%u: instance %u used twice", dg,
                    unsigned(r.inst));
        *used_instances |= 1u << r.inst;
        g.present |= 1u << m;
        if (r.state == kPdOnline)
            g.online |= 1u << m;
        else {
            g.rebuilding |= 1u << m;
            r.rebuild_pos = simt::ld_acquire_sys(&page->rebuild_pos[r.inst]);
        }
    }
    g.launched = 1;
}

// Every lane but the leader: its share of the job in w.job; false when it failed.
SIMT_DEV bool team_share(WarpCtx& w) {
    switch (w.job.kind) {
        case kTeamParityRows:
            return team_parity_rows_share(w);
        case kTeamPassRows:
            return team_pass_rows_share(w);
        case kTeamCheckRow:
            team_check_row_share(w);
            return true;
        case kTeamCompare:
            return team_compare(w, w.job);
        case kTeamLocate:
            team_locate_share(w);
            return true;
        default:
            return false;
    }
}

// The lanes of a warp other than its leader: their share of every step's page work.
SIMT_DEV void team_follow(WarpCtx& w) {
    for (bool more = team_next(w); more; more = team_end_next(w, team_share(w))) {
    }
}

// Keeps the warp's stamp at zero until the run ends.
SIMT_DEV void idle_until_stopped(Waiter& t) {
    while (!run_stopping()) waiter_pause(t, 1000000);
}

}  // namespace

namespace lumra::dev {

SIMT_DEV_NOINLINE bool team_parity_rows_share(WarpCtx& w) {
    return compute_parity_rows(w, g_groups[w.job.dg], w.job, team_lanes(w));
}

SIMT_DEV_NOINLINE bool team_pass_rows_share(WarpCtx& w) {
    return pass_compute(w, g_groups[w.job.dg], w.job, team_lanes(w));
}

SIMT_DEV_NOINLINE void team_check_row_share(WarpCtx& w) {
    check_parity_compute(w, g_groups[w.job.dg], w.job, team_page_share(team_lanes(w)));
}

SIMT_DEV_NOINLINE void team_locate_share(WarpCtx& w) {
    check_locate_share(w, g_groups[w.job.dg], w.job, team_page_share(team_lanes(w)));
}

SIMT_DEV_NOINLINE bool team_fill_parity_rows(WarpCtx& w, std::uint32_t dg, std::uint32_t rows,
                                             std::uint64_t slba) {
    return parity_rows_job(w, dg, rows, slba);
}

SIMT_DEV_NOINLINE bool team_fill_pass_rows(WarpCtx& w, std::uint32_t dg, std::uint32_t kind,
                                           std::uint32_t s0, std::uint32_t rows) {
    return pass_rows_job(w, dg, kind, s0, rows);
}

SIMT_DEV_NOINLINE void team_fill_check_row(WarpCtx& w, std::uint32_t dg, std::uint32_t s, int x,
                                           int y, std::uint32_t flags) {
    check_row_job(w, dg, s, x, y, flags);
}

SIMT_DEV_NOINLINE void team_fill_locate(WarpCtx& w, std::uint32_t dg, std::uint32_t s) {
    TeamJob& j = team_job(w, kTeamLocate);
    j.dg = dg;
    j.s0 = s;
}

SIMT_DEV_NOINLINE std::uint32_t located_data_block() {
    std::uint32_t verdict = 0;
    for (std::uint32_t lane = 0; lane < simt::kWarpSize; ++lane)
        verdict = locate_merge(verdict, g_cc.locate[lane]);
    verdict = locate_single(verdict);
    return (verdict & kLocateData) != 0 ? verdict & 0xFFu : kNoLocatedBlock;
}

}  // namespace lumra::dev

SIMT_KERNEL(512, init_after_upload) {
    if (leader()) {
        gf_build_tables(glb_gf8log2_tbl, glb_gf8pow2_tbl);
        for (std::uint32_t i = 0; i < kWarpContexts; ++i) g_row_locks[i] = RowLockSlot{};
    }
}

SIMT_KERNEL(512, prologue_ipc, lumra::IPCPage* page, int cpu_nr) {
    if (!leader()) return;
    ipc = page;
    simt::set_assert_flag(&page->gpu_asserted);
    // The device's own copy follows the page: the host clears the flag when it starts over.
    simt_asserted = simt::ld_acquire_sys(&page->gpu_asserted) != 0 ? 1u : 0u;
    EngineRun& run = g_run;
    run.cpu_nr = cpu_nr < 1                     ? 1u
                 : cpu_nr > lumra::kGroupQueues ? std::uint32_t(lumra::kGroupQueues)
                                                : std::uint32_t(cpu_nr);
    run.stop = 0;
    run.busy_warps = 0;
    run.lock_ticket = 0;
    run.lock_waits = 0;
    run.cc_deferrals = 0;
    run.last_activity_ns = simt::globaltimer_ns();
    if (run.member_timeout_ns == 0) run.member_timeout_ns = kDefaultMemberTimeoutNs;
    for (std::uint32_t i = 0; i < lumra::kDriveSlots; ++i) run.given_up[i] = 0;
    run.no_write_zeroes = 0;
    run.host_missing = 0;
    run.held = 0;
    for (std::uint32_t i = 0; i < kWarpContexts; ++i) g_row_locks[i] = RowLockSlot{};
    std::uint32_t used = 0;
    for (std::uint32_t dg = 0; dg < lumra::kMaxDriveGroups; ++dg) load_group(page, dg, &used);
    cc_drop_stale(page);
}

SIMT_KERNEL(1, prologue_grid, int nrq_min, int primary_block_nr) {
    EngineRun& run = g_run;
    SIMT_ASSERT(primary_block_nr >= 1 && primary_block_nr <= lumra::kMaxPrimaryBlocks,
                "primary blocks %d", primary_block_nr);
    SIMT_ASSERT(nrq_min >= 2 && nrq_min <= lumra::kDriveQueues, "I/O queue count %d", nrq_min);
    const std::uint32_t blocks = primary_block_nr < 1 ? 1u : std::uint32_t(primary_block_nr);
    run.primary_blocks = blocks;
    run.nrq_min = std::uint32_t(nrq_min);
    // Each I/O warp owns member queue 1 + w on every member; the last queue stays free.
    std::uint32_t warps = blocks * kIoWarpsPerBlock;
    if (nrq_min >= 2 && std::uint32_t(nrq_min - 1) < warps) warps = std::uint32_t(nrq_min - 1);
    run.io_warps = warps;

    // The kernels' pages of the GPU pool: those after the first node's page table.
    const lumra::LUMRA_DMA_Pool& pool = dma_pool;
    const std::uint32_t node = pool.node_id[0] & 127u;
    const std::uint32_t outside = pool.gpu_pages_outside;
    const std::uint32_t table = pool.gpu_pgnr - outside;
    const std::int64_t offset = addr_offs[256 + node];
    bool any_group = false;
    for (std::uint32_t dg = 0; dg < lumra::kMaxDriveGroups; ++dg)
        any_group = any_group || g_groups[dg].launched;
    run.ready = 0;
    if (pool.node_nr < 1 || offset == -1 || outside == 0 || outside > pool.gpu_pgnr) {
        SIMT_ASSERT(!any_group, "no GPU pool pages for the kernels");
        return;
    }
    run.pool_phys = pool.gpu_pool[node] + std::uint64_t(table) * kPageBytes;
    run.pool_gpu = reinterpret_cast<std::uint8_t*>(run.pool_phys + std::uint64_t(offset));
    run.pool_pages = outside;
    run.zero_phys = run.pool_phys;
    run.zero_gpu = run.pool_gpu;
    for (std::uint32_t i = 0; i < kPageBytes / 8; ++i)
        reinterpret_cast<std::uint64_t*>(run.zero_gpu)[i] = 0;
    // One share for every I/O warp (at most 512 scratch pages) and kPassShares for the
    // background pass, whose larger steps take fewer rounds of member commands per row.
    const std::uint32_t per_warp = (outside - 1) / (warps + kPassShares);
    std::uint32_t scratch = per_warp > kPrpPagesPerWarp ? per_warp - kPrpPagesPerWarp : 0;
    if (scratch > 512) scratch = 512;
    SIMT_ASSERT(scratch >= lumra::kMaxGroupMembers + 2, "GPU pool too small: %u pages for %u warps",
                outside, warps);
    run.scratch_pages = scratch;
    std::uint32_t pass_scratch = per_warp * kPassShares - kPrpPagesPerWarp;
    if (pass_scratch > kMaxPassScratch) pass_scratch = kMaxPassScratch;
    run.pass_scratch_pages = pass_scratch;
    std::uint64_t next = 1;
    for (std::uint32_t i = 0; i <= warps; ++i) {
        WarpCtx& c = g_warps[i == warps ? kPassWarp : i];
        c.prp_phys = run.pool_phys + next * kPageBytes;
        c.prp_gpu = run.pool_gpu + next * kPageBytes;
        next += kPrpPagesPerWarp;
        c.scratch_phys = run.pool_phys + next * kPageBytes;
        c.scratch_gpu = run.pool_gpu + next * kPageBytes;
        next += i == warps ? pass_scratch : scratch;
        c.ncmds = 0;
        c.lost_full = 0;  // lost commands stay known; every queue takes commands again
    }
    run.ready = 1;
}

SIMT_KERNEL(512, prologue_common) {
    pools_reset(blockIdx.x * blockDim.x + threadIdx.x, gridDim.x * blockDim.x);
    if (!leader()) return;
    for (std::uint32_t i = 0; i < kWarpContexts; ++i) g_warps[i].rcmd = 0;
    // The group queues' live positions (a re-created entry comes with 0 and phase 1).
    for (std::uint32_t idx = 0; idx < lumra::kMaxDriveGroups * lumra::kGroupQueues; ++idx) {
        GroupQueueRun& q = g_gq[idx];
        const std::uint32_t dg = idx / lumra::kGroupQueues;
        const lumra::NVMeQueuePair& e = nvme_qps[lumra::kFirstGroupQueuePair + idx];
        q.valid = g_groups[dg].launched && idx % lumra::kGroupQueues < g_run.cpu_nr &&
                  qp_is_set_up(e) && e.cq_db_gpu != ~0ull && e.cq_db_gpu != 0;
        if (!q.valid) continue;
        q.sq = reinterpret_cast<std::uint32_t*>(e.sq_gpu);
        q.cq = reinterpret_cast<std::uint32_t*>(e.cq_gpu);
        q.tail_db = reinterpret_cast<std::uint32_t*>(e.sq_db_gpu);
        q.head_db = reinterpret_cast<std::uint32_t*>(e.cq_db_gpu);
        q.head = e.sq_pos[0] % kGroupQueueEntries;
        q.tail_seen = e.sq_pos[1] % kGroupQueueEntries;
        q.cq_tail = e.cq_pos[0] % kGroupQueueEntries;
        q.cq_head_seen = e.cq_pos[1] % kGroupQueueEntries;
        q.phase = e.cq_phase & 1u;
        q.lock = 0;
        q.inflight = 0;
    }
}

static_assert(kGfStagedBytes <= lumra::kPrimarySharedBytes, "the tables fit the block's shared memory");

SIMT_KERNEL(384, gpu_nvme_main, int nrq_min) {
    (void)nrq_min;
    stage_gf_tables();
    const std::uint32_t warp = simt::warp_id();
    const std::uint32_t block = blockIdx.x;
    const std::uint32_t gw = block * kIoWarpsPerBlock + warp;
    const bool io = warp < kIoWarpsPerBlock && gw < g_run.io_warps && g_run.ready;
    const bool pass = !io && block == 0 && warp == kPassWarpInBlock;
    if (simt::lane_id() == 0) {
        lumra::IPCPage* page = ipc;
        Waiter t{&page->primary_stamps[block * lumra::kPrimaryWarpsPerBlock + warp], 0};
        waiter_tick(t);
        if (warp == lumra::kPrimaryWarpsPerBlock - 1)
            simt::st_release_sys(&page->primary_block_flags[block], std::uint8_t(1));
        if (io) {
            io_warp_main(gw, t);
            team_release(g_warps[gw]);
        } else {
            if (pass) {
                background_pass_main(t);
                team_release(g_warps[kPassWarp]);
            }
            idle_until_stopped(t);
        }
        if (warp == lumra::kPrimaryWarpsPerBlock - 1)
            simt::st_release_sys(&page->primary_block_flags[block],
                                 std::uint8_t(simt::asserted() ? 3 : 2));
    } else if (io || pass) {
        team_follow(g_warps[io ? gw : kPassWarp]);
    }
    simt::syncwarp(simt::kFullMask);
}

SIMT_KERNEL(1024, gpu_k2, int cpu_nr) {
    (void)cpu_nr;
    const std::uint32_t warp = simt::warp_id();
    const std::uint32_t block = blockIdx.x;
    if (simt::lane_id() == 0) {
        lumra::IPCPage* page = ipc;
        const std::uint32_t slot = block * lumra::kSecondaryWarpsPerBlock + warp;
        Waiter t{&page->secondary_stamps[slot], 0};
        waiter_tick(t);
        simt::st_release_sys(&page->secondary_warp_flags[slot], std::uint8_t(1));
        if (block == 2 && warp == 0)
            coordinator_main(t);
        else
            idle_until_stopped(t);
        simt::st_release_sys(&page->secondary_warp_flags[slot],
                             std::uint8_t(simt::asserted() ? 3 : 2));
    }
    simt::syncwarp(simt::kFullMask);
}
