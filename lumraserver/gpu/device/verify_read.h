// The reads of a comparison (consistency check, RESYNC): one step for the rows of a chunk, and
// for a member read that failed, its blocks read again one at a time, so that only the blocks
// the member cannot deliver count as unreadable (a 128 KiB command with one bad sector costs
// one row, not 32). The comparison then serves those blocks from the redundancy and writes them
// back. Time-outs, and commands that never reached the member, are judged for the member as a
// whole (step_judge): given up, or read around for the rest of the chunk.
#pragma once

#include <cstdint>

#include "engine_state.h"
#include "member_io.h"
#include "raid_map.h"
#include "simt.h"

namespace lumra::dev {

// What one row of a chunk reads and rewrites. RAID1: `src` the member compared against, `read`
// the members read, `fix` the members to rewrite. RAID10: bit j of `read` a pair whose source
// was read, of `dir` a pair copied from its second half, of `cmp` a pair read on both sides,
// of `fix` a pair whose target is rewritten. RAID5/6: `read` bit 0 P, bit 1 Q read; `fix` bit 0
// P, bit 1 Q rewritten; `src` the data index recovered from P (0xFF none); `skip` nothing to do.
// Every mode: bit m of `bad[h]` member m's block of the row could not be read, of `heal[h]` it
// is written from the redundancy; h 0 the row's sector, 1 the second half of a RAID10 member.
struct VerifyRow {
    std::uint32_t read, cmp, dir, fix;
    std::uint32_t bad[2];
    std::uint32_t heal[2];
    std::uint8_t src, skip, pad[2];
};

// Scratch pages of one row: RAID1 one per member, RAID10 two per pair (primary, copy),
// RAID5/6 the data, P and Q as read, P and Q as computed.
SIMT_DEV std::uint32_t verify_pages_per_row(const Geometry& geo) {
    if (geo.mode == kRaid1) return geo.n;
    if (geo.mode == kRaid10) return 2 * geo.n;
    return geo.k + 4;
}
SIMT_DEV std::uint64_t verify_page(const WarpCtx& w, const Geometry& geo, std::uint32_t s,
                                   std::uint32_t i) {
    return w.scratch_phys + (std::uint64_t(s) * verify_pages_per_row(geo) + i) * kPageBytes;
}
SIMT_DEV std::uint8_t* verify_page_gpu(const WarpCtx& w, const Geometry& geo, std::uint32_t s,
                                       std::uint32_t i) {
    return w.scratch_gpu + (std::uint64_t(s) * verify_pages_per_row(geo) + i) * kPageBytes;
}

// The scratch page that holds member m's block of a row as read (half as in VerifyRow).
SIMT_DEV std::uint32_t verify_page_of(const Geometry& geo, std::uint64_t row, std::uint32_t m,
                                      std::uint32_t half) {
    if (geo.mode == kRaid1) return m;
    if (geo.mode == kRaid10) return half == 0 ? 2 * m : 2 * mirror_member(geo, m) + 1;
    const int j = index_on_member(geo, row, m);
    if (j >= 0) return std::uint32_t(j);
    return m == p_member(geo, row) ? geo.k : geo.k + 1;
}

SIMT_DEV std::uint64_t verify_half_base(const Geometry& geo, std::uint32_t half) {
    return half == 0 ? 0 : mirror_sector(geo, 0);
}

// Marks in `bad` every block of the rows that a failed read command covered.
SIMT_DEV void verify_suspects(const WarpCtx& w, const Geometry& geo, std::uint64_t r0,
                              std::uint32_t rows, VerifyRow* vr) {
    for (std::uint32_t i = 0; i < w.ncmds; ++i) {
        const MemberCmd& c = w.cmds[i];
        if (c.opcode != kOpRead || c.state != kCmdFailed) continue;
        const std::uint64_t first = (c.sector - verify_half_base(geo, c.stream)) / kSectorsPerBlock;
        for (std::uint32_t p = 0; p < c.pages; ++p) {
            const std::uint64_t row = first + p;
            if (row >= r0 && row < r0 + rows) vr[row - r0].bad[c.stream] |= 1u << c.member;
        }
    }
}

// Reads every marked block again on its own, in steps of as many commands as a step holds;
// the marks of the blocks that come this time are cleared.
SIMT_DEV StepOutcome verify_pin_down(WarpCtx& w, GroupRun& g, std::uint64_t r0, std::uint32_t rows,
                                     VerifyRow* vr, Waiter& t, std::uint16_t* status) {
    const Geometry& geo = g.geo;
    std::uint32_t s = 0, half = 0, m = 0;  // the next block to look at
    for (;;) {
        step_reset(w);
        while (s < rows && w.ncmds < kMaxMemberCmds) {
            if (m >= geo.n) {
                m = 0;
                if (++half == 2) {
                    half = 0;
                    ++s;
                }
                continue;
            }
            if ((vr[s].bad[half] >> m & 1u) != 0) {
                const std::uint64_t row = r0 + s;
                const std::uint64_t sector = verify_half_base(geo, half) + row_sector(row);
                step_add(w, m, kOpRead, sector,
                         verify_page(w, geo, s, verify_page_of(geo, row, m, half)), half, false);
                w.last_cmd[m][half] = -1;  // a command of its own
            }
            ++m;
        }
        if (w.ncmds == 0) return StepOutcome::kOk;
        StepResult r = step_run(w, g, t);
        if (r.aborted) return StepOutcome::kAbort;
        if (r.timed_out != 0) {
            r.failed = 0;  // the chunk is read again without the members lost
            return step_judge(w, g, r, false, status);
        }
        for (std::uint32_t i = 0; i < w.ncmds; ++i) {
            const MemberCmd& c = w.cmds[i];
            if (c.state != kCmdDone) continue;
            const std::uint64_t row =
                (c.sector - verify_half_base(geo, c.stream)) / kSectorsPerBlock;
            vr[row - r0].bad[c.stream] &= ~(1u << c.member);
        }
    }
}

// Runs the planned reads of rows [r0, r0 + rows); kOk with the blocks that could not be read
// marked in `bad`, kRetry when the chunk is to be planned again (a member was given up or is
// to be read around).
SIMT_DEV StepOutcome verify_read(WarpCtx& w, GroupRun& g, std::uint64_t r0, std::uint32_t rows,
                                 VerifyRow* vr, Waiter& t, std::uint16_t* status) {
    if (w.ncmds == 0) return StepOutcome::kOk;
    StepResult r = step_run(w, g, t);
    if (r.aborted) return StepOutcome::kAbort;
    if (r.failed == 0 && r.timed_out == 0) return StepOutcome::kOk;
    std::uint32_t unsent = 0;  // no queue to the member: nothing to learn about its blocks
    for (std::uint32_t i = 0; i < w.ncmds; ++i)
        if (w.cmds[i].state == kCmdFailed && w.cmds[i].tries == 0) unsent |= 1u << w.cmds[i].member;
    if (r.timed_out != 0 || unsent != 0) {
        r.failed = unsent;
        return step_judge(w, g, r, false, status);
    }
    verify_suspects(w, g.geo, r0, rows, vr);
    return verify_pin_down(w, g, r0, rows, vr, t, status);
}

}  // namespace lumra::dev
