// The kernels' side of the diagnostic pools (diag_pools.h): a warp's leader takes an entry of
// the RAID command pool for the command it serves, lists the member commands of each step in
// it as they are submitted and answered, and, when the engine stops on an assertion in the
// middle of a RAID5/6 step, records the parity work of the step's rows as parity jobs. All of
// it in the warp's own part of the pools, with plain stores and no fence; the only shared word
// is the count of entries in use, a relaxed count at device scope. Nobody reads the pools while
// their warps run: the host copies them for the diagnostic report only once an assertion has
// stopped every warp (each stops at its next look at the flag) or after the kernels ended.
#pragma once

#include <cstdint>

#include "diag_pools.h"
#include "engine_state.h"
#include "nvme_fmt.h"
#include "raid_map.h"
#include "simt.h"

SIMT_DEVVAR_EXTERN(uint32_t, raid_pool_used);
SIMT_DEVVAR_EXTERN(lumra::RaidCmdPool, raid_cmd_pool);
SIMT_DEVVAR_EXTERN(lumra::ParityJobPool, pjob_pool);

namespace lumra::dev {

static_assert(kWarpContexts <= kPoolWarpContexts);
static_assert(kMaxPassRows <= kParityJobsPerWarp && kMaxBatchRows <= kParityJobsPerWarp);
static_assert(kCmdBuilt == kMemberCmdBuilt && kCmdSubmitted == kMemberCmdSubmitted &&
              kCmdDone == kMemberCmdDone && kCmdFailed == kMemberCmdFailed &&
              kCmdTimedOut == kMemberCmdTimedOut && kCmdAnsweredLate == kMemberCmdAnsweredLate &&
              kCmdNeverAnswered == kMemberCmdNeverAnswered);

// The warp's fields of the pools are read afresh where they are used: a value the compiler
// kept in a register from rcmd_take through a whole command would be one register more in the
// kernel's fullest stretch.
SIMT_DEV std::uint32_t rcmd_of(const WarpCtx& w) { return simt::ld_relaxed_sys(&w.rcmd); }

SIMT_DEV std::uint32_t warp_context(const WarpCtx& w) { return std::uint32_t(&w - &g_warps[0]); }

SIMT_DEV std::uint32_t group_index(const GroupRun& g) { return std::uint32_t(&g - &g_groups[0]); }

SIMT_DEV ParityJob& parity_job(const WarpCtx& w, std::uint32_t s) {
    return pjob_pool.jobs[warp_context(w) * kParityJobsPerWarp + s];
}

// Takes the warp's next entry for the command it starts to serve.
SIMT_DEV void rcmd_take(WarpCtx& w, std::uint8_t kind, std::uint8_t opcode, std::uint32_t dg,
                        std::uint32_t qid, std::uint16_t cid, std::uint64_t slba,
                        std::uint32_t blocks, bool fua) {
    const std::uint32_t c = warp_context(w);
    const std::uint32_t seq = ++w.rcmd_seq;
    const std::uint32_t e = c * kRaidCmdsPerWarp + seq % kRaidCmdsPerWarp;
    RaidCmd& r = raid_cmd_pool.cmds[e];
    r.seq = seq;
    r.kind = kind;
    r.opcode = opcode;
    r.dg = std::uint16_t(dg);
    r.qid = std::uint16_t(qid);
    r.cid = cid;
    r.warp = std::uint16_t(c);
    r.steps = 0;
    r.slba = slba;
    r.start_ns = simt::globaltimer_ns();
    r.blocks = blocks;
    r.step_cmds = 0;
    r.step_gen = 0;
    r.fua = fua ? 1 : 0;
    raid_cmd_pool.busy[e] = 1 + c;
    simt::atomic_add<simt::relaxed, simt::device>(&raid_pool_used, 1u);
    w.rcmd = 1 + e;
}

// The command is done (called before its completion is posted, never after an assertion).
SIMT_DEV void rcmd_free(WarpCtx& w) {
    const std::uint32_t e = rcmd_of(w);
    if (e == 0) return;
    raid_cmd_pool.busy[e - 1] = 0;
    simt::atomic_sub<simt::relaxed, simt::device>(&raid_pool_used, 1u);
    w.rcmd = 0;
}

// A step of member commands starts.
SIMT_DEV void rcmd_step(const WarpCtx& w) {
    const std::uint32_t e = rcmd_of(w);
    if (e == 0) return;
    RaidCmd& r = raid_cmd_pool.cmds[e - 1];
    ++r.steps;
    r.step_cmds = std::uint16_t(w.ncmds);
    r.step_gen = std::uint8_t(w.generation);
}

// Member command i of the step was submitted to drive instance `inst`.
SIMT_DEV void rcmd_submitted(const WarpCtx& w, std::uint32_t i, std::uint32_t inst) {
    const std::uint32_t e = rcmd_of(w);
    if (e == 0 || i >= kRaidCmdListed) return;
    const MemberCmd& c = w.cmds[i];
    MemberCmdRecord& m = raid_cmd_pool.cmds[e - 1].cmds[i];
    m.sector = c.sector;
    m.cid = c.cid;
    m.member = c.member;
    m.inst = std::uint8_t(inst);
    m.opcode = c.opcode;
    m.state = c.state;
    m.pages = std::uint8_t(c.pages);
    m.tries = c.tries;
}

// Member command i of the step changed its state.
SIMT_DEV void rcmd_state(const WarpCtx& w, std::uint32_t i) {
    const std::uint32_t e = rcmd_of(w);
    if (e == 0 || i >= kRaidCmdListed) return;
    raid_cmd_pool.cmds[e - 1].cmds[i].state = w.cmds[i].state;
}

// Rows of a RAID5/6 step whose plan has parity or recovery work.
SIMT_DEV bool row_has_job(const RowPlan& rp) {
    return rp.kind != kRowReadDirect && rp.kind != kRowZeroes;
}

// The engine stops on an assertion in the middle of a step of a RAID5/6 command: the rows of
// the step with parity or recovery work are recorded as its jobs, waiting for the step's reads
// or for its writes (`state`). Written only then, when the dump is about to read them: kept
// current on the data path they cost gpu_nvme_main registers it does not have. Returns the
// command's status.
SIMT_DEV std::uint16_t jobs_frozen(const WarpCtx& w, const GroupRun& g, std::uint32_t dg,
                                   std::uint32_t rows, std::uint8_t state) {
    const std::uint32_t e = rcmd_of(w);
    if (e == 0) return kStatusAborted;
    const Geometry& geo = g.geo;
    for (std::uint32_t s = 0; s < rows; ++s) {
        const RowPlan& rp = w.rows[s];
        if (!row_has_job(rp)) continue;
        ParityJob& j = parity_job(w, s);
        j.kind = rp.kind;
        j.k = std::uint8_t(geo.k);
        j.parity = std::uint8_t(geo.parity);
        j.jl = rp.jl;
        j.jh = rp.jh;
        j.x = rp.x;
        j.y = rp.y;
        j.dg = std::uint16_t(dg);
        j.warp = std::uint16_t(warp_context(w));
        j.rcmd = std::uint16_t(e - 1);
        j.row = rp.row;
        j.p_phys = w.scratch_phys + std::uint64_t(rp.scratch + std::int32_t(geo.k)) * kPageBytes;
        j.seq = raid_cmd_pool.cmds[e - 1].seq;
        j.slot = s;
        j.state = state == kJobReads && rp.kind == kRowFullWrite ? kJobCompute : state;
    }
    return kStatusAborted;
}

// prologue_common, every thread its share: nothing of an earlier run is in flight any more
// (a run that ended on an assertion left its commands and jobs as they were).
SIMT_DEV void pools_reset(std::uint32_t thread, std::uint32_t threads) {
    for (std::uint32_t e = thread; e < kRaidCmdEntries; e += threads) raid_cmd_pool.busy[e] = 0;
    for (std::uint32_t i = thread; i < kWarpContexts * kMaxPassRows; i += threads) {
        ParityJob& j = pjob_pool.jobs[i / kMaxPassRows * kParityJobsPerWarp + i % kMaxPassRows];
        if (j.state != 0) j.state = 0;  // pages never written stay uncommitted
    }
    if (thread == 0) {
        raid_pool_used = 0;
        ParityJobPoolHeader& h = pjob_pool.header;
        h.job_bytes = sizeof(ParityJob);
        h.jobs = kParityJobs;
        h.jobs_per_warp = kParityJobsPerWarp;
        h.warps = kWarpContexts;
        h.cmd_bytes = sizeof(RaidCmd);
        h.cmds_per_warp = kRaidCmdsPerWarp;
    }
}

}  // namespace lumra::dev
