// The kernels' side of the diagnostic pools (diag_pools.h): a warp's leader takes an entry of
// the RAID command pool for the command it serves, lists the member commands of each step in
// it as they are submitted and answered, and records the parity work of a step's rows as
// parity jobs. All of it in the warp's own part of the pools, with plain stores and no fence;
// the only shared word is the count of entries in use.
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

SIMT_DEV std::uint32_t warp_context(const WarpCtx& w) {
    return std::uint32_t(&w - &g_warps[0]);
}

SIMT_DEV ParityJob& parity_job(const WarpCtx& w, std::uint32_t s) {
    return pjob_pool.jobs[warp_context(w) * kParityJobsPerWarp + s];
}

// The parity jobs the warp recorded for its current step are done.
SIMT_DEV void jobs_free(WarpCtx& w) {
    for (std::uint32_t s = 0; s < w.njobs; ++s) parity_job(w, s).state = 0;
    w.njobs = 0;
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
    simt::atomic_add(&raid_pool_used, 1u);
    w.rcmd = 1 + e;
    w.njobs = 0;
}

// The command is done (called before its completion is posted, never after an assertion).
SIMT_DEV void rcmd_free(WarpCtx& w) {
    if (w.rcmd == 0) return;
    jobs_free(w);
    raid_cmd_pool.busy[w.rcmd - 1] = 0;
    simt::atomic_sub(&raid_pool_used, 1u);
    w.rcmd = 0;
}

// A step of member commands starts.
SIMT_DEV void rcmd_step(const WarpCtx& w) {
    if (w.rcmd == 0) return;
    RaidCmd& r = raid_cmd_pool.cmds[w.rcmd - 1];
    ++r.steps;
    r.step_cmds = std::uint16_t(w.ncmds);
    r.step_gen = std::uint8_t(w.generation);
}

// Member command i of the step was submitted to drive instance `inst`.
SIMT_DEV void rcmd_submitted(const WarpCtx& w, std::uint32_t i, std::uint32_t inst) {
    if (w.rcmd == 0 || i >= kRaidCmdListed) return;
    const MemberCmd& c = w.cmds[i];
    MemberCmdRecord& m = raid_cmd_pool.cmds[w.rcmd - 1].cmds[i];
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
    if (w.rcmd == 0 || i >= kRaidCmdListed) return;
    raid_cmd_pool.cmds[w.rcmd - 1].cmds[i].state = w.cmds[i].state;
}

// Rows of a RAID5/6 step whose plan has parity or recovery work.
SIMT_DEV bool row_has_job(const RowPlan& rp) {
    return rp.kind != kRowReadDirect && rp.kind != kRowZeroes;
}

// The step's rows [0, rows) are planned: a job for each one with parity work, waiting for its
// reads (a full row has none).
SIMT_DEV void jobs_plan(WarpCtx& w, const Geometry& geo, std::uint32_t dg, std::uint32_t rows,
                        std::uint64_t scratch_base) {
    if (w.rcmd == 0) return;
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
        j.p_member = std::uint8_t(p_member(geo, rp.row));
        j.q_member = std::uint8_t(geo.parity == 2 ? q_member(geo, rp.row) : j.p_member);
        j.dg = std::uint16_t(dg);
        j.warp = std::uint16_t(warp_context(w));
        j.rcmd = std::uint16_t(w.rcmd - 1);
        j.row = rp.row;
        j.p_phys = scratch_base + (std::uint64_t(s) * (geo.k + 2) + geo.k) * kPageBytes;
        j.seq = w.rcmd_seq;
        j.slot = s;
        j.state = rp.kind == kRowFullWrite ? kJobCompute : kJobReads;
        if (s + 1 > w.njobs) w.njobs = s + 1;
    }
}

// The jobs of the step's rows [0, rows) move on to `state`.
SIMT_DEV void jobs_advance(WarpCtx& w, std::uint32_t rows, std::uint8_t state) {
    if (w.rcmd == 0) return;
    for (std::uint32_t s = 0; s < rows; ++s)
        if (row_has_job(w.rows[s])) parity_job(w, s).state = state;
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
