// The 32 lanes of a warp whose leader (lane 0) runs the warp's role: queues, member commands
// and doorbells stay with the leader, the page work of a step (parity, recovery) is shared by
// every lane. The other lanes wait in the warp barrier until the leader hands them a TeamJob
// (in the warp's context, written before the barrier), do their share of it beside the
// leader and meet it in the barrier again; a job of kind kTeamStop lets them go. The leader
// and the others meet at different barriers of the code, which the warp barrier allows from
// sm_70 on (independent thread scheduling). A job is a few rows of a step: on the stand-in's
// executor a lane's share of them costs two warp rendezvous, not a fiber switch per page.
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

// Rows of one job: a job's pages stay in a core's cache while the stand-in's executor runs
// its lanes one after the other (a lane's share of a whole step's rows would not), and cost
// two warp rendezvous per 32 pages.
inline constexpr std::uint32_t kTeamJobPages = 32;
SIMT_DEV std::uint32_t team_rows_per_job(std::uint32_t pages_per_row) {
    const std::uint32_t rows = kTeamJobPages / (pages_per_row == 0 ? 1 : pages_per_row);
    return rows == 0 ? 1 : rows;
}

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

// The leader: hands `j` to the other lanes; its own share follows, then team_end().
SIMT_DEV void team_begin(WarpCtx& w, const TeamJob& j) {
    w.job = j;
    simt::syncwarp(simt::kFullMask);
}

// The leader or another lane: the job's share is done.
SIMT_DEV void team_end() { simt::syncwarp(simt::kFullMask); }

// The leader, once its role ends: the other lanes leave their loop.
SIMT_DEV void team_release(WarpCtx& w) {
    TeamJob j{};
    j.kind = kTeamStop;
    team_begin(w, j);
}

// Every lane: its share of comparing the job's two pages; true when they are equal.
SIMT_DEV bool team_compare(WarpCtx& w, const TeamJob& j) {
    const bool differs = lane_share_differs(j.a, j.b, kPageBytes, team_lanes(w));
    return simt::ballot(simt::kFullMask, differs) == 0;
}

// The leader: two pages compared by all 32 lanes.
SIMT_DEV bool team_pages_equal(WarpCtx& w, const std::uint8_t* a, const std::uint8_t* b) {
    TeamJob j{};
    j.kind = kTeamCompare;
    j.a = a;
    j.b = b;
    team_begin(w, j);
    const bool equal = team_compare(w, j);
    team_end();
    return equal;
}

// The other lanes: the next job, false when the leader let them go.
SIMT_DEV bool team_next(const WarpCtx& w, TeamJob* j) {
    simt::syncwarp(simt::kFullMask);
    *j = w.job;
    return j->kind != kTeamStop;
}

}  // namespace lumra::dev
