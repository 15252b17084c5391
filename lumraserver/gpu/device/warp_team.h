// The 32 lanes of a warp whose leader (lane 0) runs the warp's role: queues, member commands
// and doorbells stay with the leader, the page work of a step (parity, recovery) is shared by
// every lane. The other lanes wait in the warp barrier until the leader hands them a TeamJob
// (in the warp's context, written before the barrier), do their share of it beside the
// leader and meet it in the barrier again; a job of kind kTeamStop lets them go. The leader
// and the others meet at different barriers of the code, which the warp barrier allows from
// sm_70 on (independent thread scheduling). A job is the rows of a step that have page work
// (WarpCtx::job_rows): on the stand-in's executor a lane's share of them costs two warp
// rendezvous, not a fiber switch per page.
#pragma once

#include <cstdint>

#include "engine_state.h"
#include "nvme_fmt.h"
#include "parity_engine.h"
#include "simt.h"

namespace lumra::dev {

inline constexpr std::uint32_t kTeamStop = 0;
inline constexpr std::uint32_t kTeamParityRows = 1;  // compute_parity_rows of a group command
inline constexpr std::uint32_t kTeamPassRows = 2;    // pass_compute of the background pass
inline constexpr std::uint32_t kTeamCheckRow = 3;    // check_parity_compute of one row
inline constexpr std::uint32_t kTeamCompare = 4;     // team_compare of two pages
inline constexpr std::uint32_t kTeamLocate = 5;      // check_locate_share of one row

// The calling lane's share of the warp's pages.
SIMT_DEV Lanes team_lanes(WarpCtx& w) {
    Lanes l{simt::lane_id(), simt::kWarpSize};
#if defined(LUMRA_SIMT_CPU)
    l.words = &w.lane_words[l.lane];
#else
    (void)w;
#endif
    return l;
}

// The leader: scratch row s joins the job `j`, with `calls` calls over its pages.
SIMT_DEV void team_add_row(WarpCtx& w, TeamJob& j, std::uint32_t s, std::uint32_t calls) {
#if defined(LUMRA_SIMT_CPU)
    w.job_ends[j.rows] = std::uint16_t((j.rows == 0 ? 0 : w.job_ends[j.rows - 1]) + calls);
#else
    (void)calls;
#endif
    w.job_rows[j.rows++] = std::uint8_t(s);
}

// On the GPU every lane takes its steps of every row of a job (lane i on steps i, i + 32, ...:
// each step of the warp is one coalesced stretch of a page). The stand-in's executor runs a
// warp's lanes one after the other on one core: there lane i takes the i-th stretch of the
// whole job, row after row, so that the lanes walk the job's pages in order as one thread
// would, with a call or two per lane and no turns between them instead of a call per row and
// lane. The stretches are cut in chunks of kShareWords words of a page times the calls over
// them (a row recovered and then given its parity counts twice), so that each lane handles
// as many words as the next.
#if defined(LUMRA_SIMT_CPU)
inline constexpr std::uint64_t kShareChunks = kPageBytes / 8 / kShareWords;  // of a page

// The lane's chunk calls [b, e) of a job of `total`.
struct TeamCut {
    std::uint64_t b, e;
};
SIMT_DEV TeamCut team_cut(const Lanes& l, std::uint64_t total) {
    return {total * l.lane / l.count, total * (l.lane + 1) / l.count};
}

// The lane's share of a row whose chunk calls start at `lo`, `calls` per chunk: the chunks
// whose first call falls in the cut.
SIMT_DEV Lanes team_cut_share(Lanes l, TeamCut c, std::uint64_t lo, std::uint64_t calls) {
    const auto chunk = [&](std::uint64_t at) {
        const std::uint64_t n = at <= lo ? 0 : (at - lo + calls - 1) / calls;
        return std::uint32_t((n < kShareChunks ? n : kShareChunks) * kShareWords);
    };
    l.from = chunk(c.b);
    l.to = chunk(c.e);
    return l;
}
#endif

// The lane's share of a single page.
SIMT_DEV Lanes team_page_share(const Lanes& l) {
#if defined(LUMRA_SIMT_CPU)
    return team_cut_share(l, team_cut(l, kShareChunks), 0, 1);
#else
    return l;
#endif
}

// The rows [first, end) of the job in which the lane has a share.
struct TeamRows {
    std::uint32_t first, end;
};
SIMT_DEV TeamRows team_rows(const WarpCtx& w, const TeamJob& j, const Lanes& l) {
#if defined(LUMRA_SIMT_CPU)
    const TeamCut c = team_cut(l, w.job_ends[j.rows - 1] * kShareChunks);
    // The first row that ends after b, the first that starts at or after e.
    const auto row_ending_after = [&](std::uint64_t at) {
        std::uint32_t lo = 0, hi = j.rows;
        while (lo < hi) {
            const std::uint32_t mid = (lo + hi) / 2;
            if (w.job_ends[mid] * kShareChunks > at)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    };
    if (c.b == c.e) return {0, 0};
    return {row_ending_after(c.b), row_ending_after(c.e - 1) + 1};
#else
    (void)w;
    (void)l;
    return {0, j.rows};
#endif
}

// The lane's share of row i of the job (one of team_rows).
SIMT_DEV Lanes team_row_share(const WarpCtx& w, const TeamJob& j, const Lanes& l, std::uint32_t i) {
#if defined(LUMRA_SIMT_CPU)
    const std::uint64_t start = i == 0 ? 0 : w.job_ends[i - 1];
    return team_cut_share(l, team_cut(l, w.job_ends[j.rows - 1] * kShareChunks),
                          start * kShareChunks, w.job_ends[i] - start);
#else
    (void)w;
    (void)j;
    (void)i;
    return l;
#endif
}

// Every lane's share of the job in w.job, of each kind but the compare (gpu_queue.cu), the
// leader's as the others'; false when it failed.
SIMT_DEV_NOINLINE bool team_parity_rows_share(WarpCtx& w);
SIMT_DEV_NOINLINE bool team_pass_rows_share(WarpCtx& w);
SIMT_DEV_NOINLINE void team_check_row_share(WarpCtx& w);
SIMT_DEV_NOINLINE void team_locate_share(WarpCtx& w);

// The leader: fills w.job with a job of each kind (gpu_queue.cu: parity_rows_job,
// pass_rows_job, check_row_job); false when it has no page work.
SIMT_DEV_NOINLINE bool team_fill_parity_rows(WarpCtx& w, std::uint32_t dg, std::uint32_t rows,
                                             std::uint64_t slba);
SIMT_DEV_NOINLINE bool team_fill_pass_rows(WarpCtx& w, std::uint32_t dg, std::uint32_t kind,
                                           std::uint32_t s0, std::uint32_t rows);
SIMT_DEV_NOINLINE void team_fill_check_row(WarpCtx& w, std::uint32_t dg, std::uint32_t s, int x,
                                           int y, std::uint32_t flags);
SIMT_DEV_NOINLINE void team_fill_locate(WarpCtx& w, std::uint32_t dg, std::uint32_t s);
// The filling and the shares are compiled apart from the leader's role: inlined into it, their
// loops took registers that the role holds meanwhile, and the GPU build spilled. The warp
// barriers stay inline in the role: in a function compiled apart, a barrier makes it save the
// registers it uses.

// The leader: a new job in w.job, filled in place (a copy would take registers that the
// leader's role holds meanwhile), kind kTeamStop until its fields are set.
SIMT_DEV TeamJob& team_job(WarpCtx& w, std::uint32_t kind) {
    w.job = TeamJob{};
    w.job.kind = kind;
    return w.job;
}

// The leader: hands w.job to the other lanes; its own share follows, then team_end().
SIMT_DEV void team_begin(WarpCtx& w) {
    w.job_failures = 0;
    simt::syncwarp(simt::kFullMask);
}

// Every lane, its share of the job done (`ok`: without a failure). The leader learns whether
// every lane's share was.
SIMT_DEV bool team_end(WarpCtx& w, bool ok) {
    if (!ok) simt::atomic_add<simt::relaxed, simt::block>(&w.job_failures, 1u);
    simt::syncwarp(simt::kFullMask);
    // Only the leader reads: the others would race with its next job.
    return simt::lane_id() != 0 || w.job_failures == 0;
}

// The leader, once its role ends: the other lanes leave their loop.
SIMT_DEV void team_release(WarpCtx& w) {
    team_job(w, kTeamStop);
    team_begin(w);
}

// Every lane: whether its share of the job's two pages is equal.
SIMT_DEV bool team_compare(WarpCtx& w, const TeamJob& j) {
    return !lane_share_differs(j.a, j.b, kPageBytes, team_page_share(team_lanes(w)));
}

// The leader: two pages compared by all 32 lanes.
SIMT_DEV bool team_pages_equal(WarpCtx& w, const std::uint8_t* a, const std::uint8_t* b) {
    TeamJob& j = team_job(w, kTeamCompare);
    j.a = a;
    j.b = b;
    team_begin(w);
    return team_end(w, team_compare(w, j));
}

// The leader: the computation of a step's `rows` rows of group dg by all 32 lanes; false when
// a row could not be computed.
SIMT_DEV bool team_lead_parity_rows(WarpCtx& w, std::uint32_t dg, std::uint32_t rows,
                                    std::uint64_t slba) {
    if (!team_fill_parity_rows(w, dg, rows, slba)) return true;
    team_begin(w);
    return team_end(w, team_parity_rows_share(w));
}

// The leader: the parity work of a pass step of group dg on scratch rows [s0, s0 + rows) by
// all 32 lanes; false when it failed.
SIMT_DEV bool team_lead_pass_rows(WarpCtx& w, std::uint32_t dg, std::uint32_t kind,
                                  std::uint32_t s0, std::uint32_t rows) {
    if (!team_fill_pass_rows(w, dg, kind, s0, rows)) return true;
    team_begin(w);
    return team_end(w, team_pass_rows_share(w));
}

// The leader: a check's row of group dg computed by all 32 lanes (the lost data blocks x, y
// recovered, flags bit 0: from P, bit 1: from Q, then P and Q of the row).
SIMT_DEV void team_lead_check_row(WarpCtx& w, std::uint32_t dg, std::uint32_t s, int x, int y,
                                  std::uint32_t flags) {
    team_fill_check_row(w, dg, s, x, y, flags);
    team_begin(w);
    team_check_row_share(w);
    team_end(w, true);
}

// The other lanes: the next job, false when the leader let them go.
SIMT_DEV bool team_next(const WarpCtx& w) {
    simt::syncwarp(simt::kFullMask);
    return w.job.kind != kTeamStop;
}

// The other lanes: team_end() of their share (`ok`: without a failure) and team_next() in one.
// Between the two barriers a follower has nothing to do, so it meets both in one call: on the
// stand-in's executor it is then resumed once a job, not once at the end of one and again at
// the start of the next.
SIMT_DEV bool team_end_next(WarpCtx& w, bool ok) {
    if (!ok) simt::atomic_add<simt::relaxed, simt::block>(&w.job_failures, 1u);
    simt::syncwarp_twice(simt::kFullMask);
    return w.job.kind != kTeamStop;
}

}  // namespace lumra::dev
