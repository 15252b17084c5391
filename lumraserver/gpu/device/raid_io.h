// Reads and writes of group blocks on the members, by RAID mode.
//
// RAID0/1/10: member commands straight from and into the group command's pages; RAID1/10 read
// one copy (alternating by command; the first ONLINE copy or the primary above the sync
// position of a group in INIT or RESYNC) and write every copy that is present.
// RAID5/6, in batches of rows: reads go to the data member or, when it is lost, the row is
// rebuilt from the others and P/Q; full rows are written with parity from the new data; a
// partial row by read-modify-write (P ^= D ^ D', Q ^= 2^j (D ^ D')) when few blocks change and
// every block it needs can be read, else by reconstruct-write; rows above the sync position
// of a group in INIT or RESYNC and rows written again after a member was lost mid-step always
// by reconstruct-write. Parity and old data live in the warp's scratch pages: a whole row of
// them (k + 2) for every row of a step that reads to compute, only its P (and Q) pages for a
// row written whole, none for a row read straight or zeroed whole, so that a step of reads,
// and one of whole-row writes, is as long as a step may be.
#pragma once

#include <cstdint>

#include "dma_map.h"
#include "engine_state.h"
#include "gf_stage.h"
#include "inflight_pools.h"
#include "member_io.h"
#include "nvme_fmt.h"
#include "parity_engine.h"
#include "raid_map.h"
#include "simt.h"
#include "warp_team.h"

namespace lumra::dev {

SIMT_DEV bool in_sync_region(const GroupRun& g, std::uint64_t sector) {
    return g.in_sync != 0 && sector >= simt::ld_acquire_sys(&g.sync_pos);  // the pass moves it
}

// RESCUE: a member that is being rebuilt serves the reads no current member can, also beyond
// its rebuild position (best effort: the administrator chose rescue mode).
SIMT_DEV bool rescue_readable(const GroupRun& g, const WarpCtx& w, std::uint32_t m) {
    return g.rescue != 0 && ((group_present(g) & ~w.excluded) >> m & 1u) != 0;
}

SIMT_DEV std::uint16_t plan_error(bool write) {
    return write ? kStatusDataTransferError : kStatusUnrecoveredRead;
}

// ---------------------------------------------------------------------------------------
// RAID0, RAID1, RAID10

// The opcode of a member command: Write Zeroes passes through where the member takes it.
SIMT_DEV std::uint8_t member_op(const GroupRun& g, std::uint32_t m, bool write, bool zeroes) {
    return !write ? kOpRead : zeroes ? zeroes_opcode(g, m) : kOpWrite;
}

SIMT_DEV bool plan_plain(WarpCtx& w, const GroupRun& g, bool write, bool zeroes, std::uint64_t b0,
                         std::uint32_t count, std::uint64_t base, bool fua, std::uint32_t start) {
    const Geometry& geo = g.geo;
    for (std::uint64_t b = b0; b < b0 + count; ++b) {
        const std::uint64_t page = w.cmd_pages[b - base];
        if (geo.mode == kRaid0) {
            const std::uint32_t m = std::uint32_t(b % geo.n);
            const std::uint64_t sector = row_sector(b / geo.n);
            if (write ? !member_writable(g, m)
                      : !member_readable(g, w, m, sector) && !rescue_readable(g, w, m))
                return false;
            if (!step_add(w, m, member_op(g, m, write, zeroes), sector, page, 0, fua)) return false;
        } else if (geo.mode == kRaid1) {
            const std::uint64_t sector = row_sector(b);
            if (write) {
                bool any = false;
                for (std::uint32_t m = 0; m < geo.n; ++m) {
                    if (!member_writable(g, m)) continue;
                    if (!step_add(w, m, member_op(g, m, write, zeroes), sector, page, 0, fua))
                        return false;
                    any = true;
                }
                if (!any) return false;
            } else {
                int chosen = -1;
                if (in_sync_region(g, sector)) {
                    for (std::uint32_t m = 0; m < geo.n && chosen < 0; ++m)
                        if ((g.online >> m & 1u) != 0 && member_readable(g, w, m, sector))
                            chosen = int(m);
                }
                for (std::uint32_t i = 0; i < geo.n && chosen < 0; ++i) {
                    const std::uint32_t m = (start + i) % geo.n;
                    if (member_readable(g, w, m, sector)) chosen = int(m);
                }
                for (std::uint32_t m = 0; m < geo.n && chosen < 0; ++m)
                    if (rescue_readable(g, w, m)) chosen = int(m);
                if (chosen < 0 ||
                    !step_add(w, std::uint32_t(chosen), kOpRead, sector, page, 0, fua))
                    return false;
            }
        } else {  // RAID10
            const std::uint64_t r = b / geo.n;
            const std::uint32_t j = std::uint32_t(b % geo.n);
            const std::uint32_t pm = j, cm = mirror_member(geo, j);
            const std::uint64_t ps = row_sector(r), cs = mirror_sector(geo, r);
            if (write) {
                bool any = false;
                if (member_writable(g, pm)) {
                    if (!step_add(w, pm, member_op(g, pm, write, zeroes), ps, page, 0, fua))
                        return false;
                    any = true;
                }
                if (member_writable(g, cm)) {
                    if (!step_add(w, cm, member_op(g, cm, write, zeroes), cs, page, 1, fua))
                        return false;
                    any = true;
                }
                if (!any) return false;
            } else {
                const bool copy_first = !in_sync_region(g, ps) && (start & 1u) != 0;
                const bool p_ok = member_readable(g, w, pm, ps),
                           c_ok = member_readable(g, w, cm, cs);
                if ((copy_first || !p_ok) && c_ok) {
                    if (!step_add(w, cm, kOpRead, cs, page, 1, fua)) return false;
                } else if (p_ok || rescue_readable(g, w, pm)) {
                    if (!step_add(w, pm, kOpRead, ps, page, 0, fua)) return false;
                } else if (rescue_readable(g, w, cm)) {
                    if (!step_add(w, cm, kOpRead, cs, page, 1, fua)) return false;
                } else {
                    return false;
                }
            }
        }
    }
    return true;
}

SIMT_DEV std::uint16_t serve_plain(WarpCtx& w, GroupRun& g, bool write, bool zeroes,
                                   std::uint64_t slba, std::uint32_t n, bool fua, Waiter& t) {
    const Geometry& geo = g.geo;
    std::uint32_t chunk = 256;
    if (geo.mode == kRaid1 && write) {
        const std::uint32_t by_cmds = kMaxCmdPages * (kMaxMemberCmds / geo.n - 1);
        if (by_cmds < chunk) chunk = by_cmds;
    }
    const std::uint32_t start = w.round_robin++;
    for (std::uint32_t done = 0; done < n;) {
        const std::uint32_t count = n - done < chunk ? n - done : chunk;
        for (;;) {
            step_reset(w);
            if (!plan_plain(w, g, write, zeroes, slba + done, count, slba, fua, start))
                return plan_error(write);
            std::uint16_t status = 0;
            const StepResult r = step_run(w, g, t);
            if (zeroes && r.failed != 0 && zeroes_refused(w, g)) continue;  // zero pages now
            const StepOutcome o = step_judge(w, g, r, write, &status);
            if (o == StepOutcome::kOk) break;
            if (o == StepOutcome::kAbort) return kStatusAborted;
            if (o == StepOutcome::kFail) return status;
        }
        done += count;
    }
    return kStatusSuccess;
}

// ---------------------------------------------------------------------------------------
// RAID5, RAID6

// Scratch page i of row s of the step (data index i, P at k, Q at k + 1).
SIMT_DEV std::uint64_t scratch_phys(const WarpCtx& w, std::uint32_t s, std::uint32_t i) {
    return w.scratch_phys + std::uint64_t(w.rows[s].scratch + std::int32_t(i)) * kPageBytes;
}
SIMT_DEV std::uint8_t* scratch_gpu(const WarpCtx& w, std::uint32_t s, std::uint32_t i) {
    return w.scratch_gpu + std::uint64_t(w.rows[s].scratch + std::int32_t(i)) * kPageBytes;
}

// The scratch pages a row of a write step takes: a whole row of them where the command covers
// the row in part (old data, parity, or the other blocks are read into them), only P (and Q)
// where it covers the row whole, none for zeroes of a whole row (their P and Q are zeros).
// It depends on the command alone, never on the members' states, so that a step planned again
// after a failure covers the same rows.
SIMT_DEV std::uint32_t write_row_pages(const Geometry& geo, std::uint64_t row, std::uint64_t slba,
                                       std::uint32_t n, bool zeroes) {
    const std::uint64_t first = row * geo.k;
    if (slba > first || slba + n < first + geo.k) return geo.k + 2;
    return zeroes ? 0 : geo.parity;
}

struct RowView {
    std::uint64_t sector;
    std::uint32_t pm, qm;  // parity members (qm only for RAID6)
    bool p_read, q_read, p_write, q_write;
};

SIMT_DEV RowView row_view(const WarpCtx& w, const GroupRun& g, std::uint64_t row) {
    const Geometry& geo = g.geo;
    RowView v;
    v.sector = row_sector(row);
    v.pm = p_member(geo, row);
    v.qm = geo.parity == 2 ? q_member(geo, row) : v.pm;
    v.p_read = member_readable(g, w, v.pm, v.sector);
    v.p_write = member_writable(g, v.pm);
    v.q_read = geo.parity == 2 && member_readable(g, w, v.qm, v.sector);
    v.q_write = geo.parity == 2 && member_writable(g, v.qm);
    return v;
}

// Unreadable data indexes of a row (at most two are reported).
SIMT_DEV std::uint32_t row_lost(const WarpCtx& w, const GroupRun& g, std::uint64_t row, int* x,
                                int* y) {
    std::uint32_t lost = 0;
    *x = *y = -1;
    for (std::uint32_t j = 0; j < g.geo.k; ++j) {
        if (member_readable(g, w, data_member(g.geo, row, j), row_sector(row))) continue;
        if (lost == 0)
            *x = int(j);
        else if (lost == 1)
            *y = int(j);
        ++lost;
    }
    return lost;
}

SIMT_DEV bool recoverable(std::uint32_t lost, const RowView& v) {
    return lost == 0 || (lost == 1 && (v.p_read || v.q_read)) ||
           (lost == 2 && v.p_read && v.q_read);
}

// Reads of a recovery: every readable data block (into `page_of`), then the parity needed.
SIMT_DEV bool add_recovery_reads(WarpCtx& w, const GroupRun& g, RowPlan& rp, std::uint32_t s,
                                 const RowView& v, std::uint64_t base, bool into_cmd_pages) {
    const Geometry& geo = g.geo;
    for (std::uint32_t j = 0; j < geo.k; ++j) {
        if (int(j) == rp.x || int(j) == rp.y) continue;
        const bool mine = into_cmd_pages && j >= rp.jl && j <= rp.jh;
        const std::uint64_t page =
            mine ? w.cmd_pages[rp.row * geo.k + j - base] : scratch_phys(w, s, j);
        if (!step_add(w, data_member(geo, rp.row, j), kOpRead, v.sector, page, 0, false))
            return false;
    }
    // P whenever it can be read; Q for a second loss or when P is gone too.
    const bool two = rp.y >= 0;
    rp.parity_in = 0;
    if (v.p_read) {
        if (!step_add(w, v.pm, kOpRead, v.sector, scratch_phys(w, s, geo.k), 0, false))
            return false;
        rp.parity_in |= kParityInP;
    }
    if (v.q_read && (two || !v.p_read)) {
        if (!step_add(w, v.qm, kOpRead, v.sector, scratch_phys(w, s, geo.k + 1), 0, false))
            return false;
        rp.parity_in |= kParityInQ;
    }
    return true;
}

// Whether the command's blocks of a row can be read from current members or rebuilt from them.
SIMT_DEV bool parity_row_readable(const WarpCtx& w, const GroupRun& g, const RowPlan& rp) {
    const Geometry& geo = g.geo;
    const RowView v = row_view(w, g, rp.row);
    bool mine_lost = false;
    for (std::uint32_t j = rp.jl; j <= rp.jh; ++j)
        if (!member_readable(g, w, data_member(geo, rp.row, j), v.sector)) mine_lost = true;
    int x, y;
    return !mine_lost || recoverable(row_lost(w, g, rp.row, &x, &y), v);
}

// Where the parity pages that a direct read bridges land: one page per member at the top of
// the warp's scratch pages, written by the member's drive and never read. A member's
// page is only ever written by its own drive, on the warp's queue of that drive, one command
// after the other. Below them lie the scratch rows of the rows a read step recovers.
SIMT_DEV bool discard_fits(const Geometry& geo, std::uint32_t scratch_pages) {
    return scratch_pages >= geo.n + geo.k + 2;
}
SIMT_DEV std::uint64_t discard_phys(const WarpCtx& w, std::uint32_t m) {
    return w.scratch_phys + std::uint64_t(g_run.scratch_pages - 1 - m) * kPageBytes;
}

// A direct read of a row leaves a hole in the runs of its parity members, whose page of the
// row holds P or Q. Where such a member's read before the row goes on at its next data block
// (rows before `bridge_end`, the end of the step), its parity page is read too, into the
// member's discard page, so that one member command covers the member's whole run instead of
// one per stretch between parity pages. The page only joins a command that reaches it (never
// starts one).
SIMT_DEV void bridge_parity_reads(WarpCtx& w, const GroupRun& g, std::uint64_t row,
                                  const RowView& v, std::uint64_t slba, std::uint32_t n,
                                  std::uint64_t bridge_end) {
    const Geometry& geo = g.geo;
    for (std::uint32_t i = 0; i < geo.parity; ++i) {
        const std::uint32_t m = i == 0 ? v.pm : v.qm;
        const std::int16_t li = w.last_cmd[m][0];
        if (li < 0) continue;
        const MemberCmd& c = w.cmds[li];
        if (c.opcode != kOpRead || c.pages >= kMaxCmdPages ||
            c.sector + std::uint64_t(c.pages) * kSectorsPerBlock != v.sector)
            continue;
        bool goes_on = false;  // the member's next data block is read in this step
        for (std::uint64_t r = row + 1; r <= row + geo.parity && r < bridge_end; ++r) {
            const int j = index_on_member(geo, r, m);
            if (j < 0) continue;
            goes_on = r * geo.k + std::uint64_t(j) < slba + n;
            break;
        }
        if (!goes_on || !member_readable(g, w, m, v.sector)) continue;
        step_add(w, m, kOpRead, v.sector, discard_phys(w, m), 0, false);
    }
}

// What the planning of a row came to: its reads are in the step; it cannot be served; or it
// is to be recovered but the step has no scratch row left for it (the step ends before it).
enum class RowPlanned { kOk, kFail, kNoScratch };

// Decides how a row is served and adds its reads to the step. A read of a RESCUE group that
// no current member serves counts the REBUILD members as current (w.rescue_reads, which the
// caller clears after the row). `scratch`: scratch row s is the row's to use.
SIMT_DEV RowPlanned plan_parity_row(WarpCtx& w, const GroupRun& g, std::uint32_t s,
                                    std::uint64_t row, bool write, bool zeroes, bool force_rw,
                                    std::uint64_t slba, std::uint32_t n, std::uint64_t bridge_end,
                                    bool scratch) {
    const Geometry& geo = g.geo;
    const std::uint64_t first = row * geo.k;
    RowPlan& rp = w.rows[s];
    rp.row = row;
    rp.jl = std::uint8_t(slba > first ? slba - first : 0);
    rp.jh = std::uint8_t(slba + n < first + geo.k ? slba + n - 1 - first : geo.k - 1);
    rp.x = rp.y = -1;
    rp.rescue = 0;
    rp.parity_in = 0;
    if (!write && g.rescue != 0 && !parity_row_readable(w, g, rp)) {
        rp.rescue = 1;
        w.rescue_reads = 1;
    }
    const RowView v = row_view(w, g, row);
    int x, y;
    const std::uint32_t lost = row_lost(w, g, row, &x, &y);
    if (!write) {
        bool mine_lost = false;
        for (std::uint32_t j = rp.jl; j <= rp.jh; ++j)
            if (!member_readable(g, w, data_member(geo, row, j), v.sector)) mine_lost = true;
        if (!mine_lost) {
            rp.kind = kRowReadDirect;
            for (std::uint32_t j = rp.jl; j <= rp.jh; ++j)
                if (!step_add(w, data_member(geo, row, j), kOpRead, v.sector,
                              w.cmd_pages[first + j - slba], 0, false))
                    return RowPlanned::kFail;
            if (bridge_end != 0) bridge_parity_reads(w, g, row, v, slba, n, bridge_end);
            return RowPlanned::kOk;
        }
        if (!recoverable(lost, v)) return RowPlanned::kFail;
        if (!scratch) return RowPlanned::kNoScratch;
        rp.kind = kRowReadRecover;
        rp.x = std::int8_t(x);
        rp.y = std::int8_t(y);
        return add_recovery_reads(w, g, rp, s, v, slba, true) ? RowPlanned::kOk
                                                               : RowPlanned::kFail;
    }
    if (rp.jl == 0 && rp.jh == geo.k - 1) {
        rp.kind = zeroes ? kRowZeroes : kRowFullWrite;  // zero data has zero P and Q
        return RowPlanned::kOk;
    }
    bool rmw_ok = !force_rw && !in_sync_region(g, v.sector) && (!v.p_write || v.p_read) &&
                  (geo.parity < 2 || !v.q_write || v.q_read);
    bool plain_ok = true;
    for (std::uint32_t j = 0; j < geo.k; ++j) {
        const bool readable = member_readable(g, w, data_member(geo, row, j), v.sector);
        if (j >= rp.jl && j <= rp.jh)
            rmw_ok = rmw_ok && readable;
        else
            plain_ok = plain_ok && readable;
    }
    const std::uint32_t written = rp.jh - rp.jl + 1u;
    if (rmw_ok && (2 * written < geo.k || !plain_ok))
        rp.kind = kRowRmw;
    else if (plain_ok)
        rp.kind = kRowReconstructWrite;
    else if (lost > 0 && recoverable(lost, v))
        rp.kind = kRowRecoverWrite;
    else if (rmw_ok)
        rp.kind = kRowRmw;
    else
        return RowPlanned::kFail;

    if (rp.kind == kRowRmw) {
        for (std::uint32_t j = rp.jl; j <= rp.jh; ++j)
            if (!step_add(w, data_member(geo, row, j), kOpRead, v.sector, scratch_phys(w, s, j), 0,
                          false))
                return RowPlanned::kFail;
        if (v.p_write && !step_add(w, v.pm, kOpRead, v.sector, scratch_phys(w, s, geo.k), 0, false))
            return RowPlanned::kFail;
        if (v.q_write &&
            !step_add(w, v.qm, kOpRead, v.sector, scratch_phys(w, s, geo.k + 1), 0, false))
            return RowPlanned::kFail;
        rp.parity_in = std::uint8_t((v.p_write ? kParityInP : 0) | (v.q_write ? kParityInQ : 0));
        return RowPlanned::kOk;
    }
    if (rp.kind == kRowReconstructWrite) {
        for (std::uint32_t j = 0; j < geo.k; ++j) {
            if (j >= rp.jl && j <= rp.jh) continue;
            if (!step_add(w, data_member(geo, row, j), kOpRead, v.sector, scratch_phys(w, s, j), 0,
                          false))
                return RowPlanned::kFail;
        }
        return RowPlanned::kOk;
    }
    rp.x = std::int8_t(x);
    rp.y = std::int8_t(y);
    return add_recovery_reads(w, g, rp, s, v, slba, false) ? RowPlanned::kOk : RowPlanned::kFail;
}

// Whether a row has page work after its reads.
SIMT_DEV bool row_computes(const RowPlan& rp) {
    return rp.kind != kRowReadDirect && rp.kind != kRowZeroes;
}

// The calls over the row's pages that its computation takes.
SIMT_DEV std::uint32_t row_calls(const RowPlan& rp) {
    if (rp.kind == kRowRmw) return std::uint32_t(rp.jh - rp.jl) + 1;
    return rp.kind == kRowRecoverWrite ? 2 : 1;
}

// The row's computation after its reads, the lane's share of it; false when a page cannot be
// reached. It depends only on the plan and the pages (the same in every lane).
SIMT_DEV bool compute_parity_row(WarpCtx& w, const GroupRun& g, std::uint32_t s,
                                 std::uint64_t slba, Lanes l) {
    const Geometry& geo = g.geo;
    const RowPlan& rp = w.rows[s];
    if (!row_computes(rp)) return true;
    const GfTables tables = staged_gf_tables();
    const std::uint64_t first = rp.row * geo.k;
    std::uint8_t* data[lumra::kMaxGroupMembers];
    auto cmd_page = [&](std::uint32_t j) {
        return gpu_addr_of(w.cmd_pages[first + j - slba], kPageBytes);
    };
    std::uint8_t* p = scratch_gpu(w, s, geo.k);
    std::uint8_t* q = geo.parity == 2 ? scratch_gpu(w, s, geo.k + 1) : nullptr;
    std::uint8_t* p_in = (rp.parity_in & kParityInP) != 0 ? p : nullptr;
    std::uint8_t* q_in = (rp.parity_in & kParityInQ) != 0 ? q : nullptr;
    // A row written whole has no scratch pages below its P: every block is the command's.
    for (std::uint32_t j = 0; j < geo.k; ++j) {
        const bool mine = j >= rp.jl && j <= rp.jh;
        if (mine && (rp.kind == kRowReadRecover || rp.kind == kRowFullWrite ||
                     rp.kind == kRowReconstructWrite)) {
            data[j] = cmd_page(j);
            if (data[j] == nullptr) return false;
        } else {
            data[j] = scratch_gpu(w, s, j);
        }
    }
    switch (rp.kind) {
        case kRowReadRecover:
            return recover_data(tables, data, geo.k, rp.x, rp.y, p_in, q_in, kPageBytes, l);
        case kRowFullWrite:
        case kRowReconstructWrite:
            pq_generate(data, geo.k, p, q, kPageBytes, l);
            return true;
        case kRowRmw:
            for (std::uint32_t j = rp.jl; j <= rp.jh; ++j) {
                std::uint8_t* fresh = cmd_page(j);
                if (fresh == nullptr) return false;
                pq_update(p_in, q_in, data[j], fresh, j, kPageBytes, l);
            }
            return true;
        case kRowRecoverWrite:
            if (!recover_data(tables, data, geo.k, rp.x, rp.y, p_in, q_in, kPageBytes, l))
                return false;
            for (std::uint32_t j = rp.jl; j <= rp.jh; ++j) {
                data[j] = cmd_page(j);
                if (data[j] == nullptr) return false;
            }
            pq_generate(data, geo.k, p, q, kPageBytes, l);
            return true;
        default:
            return false;
    }
}

// The lane's share of the rows of a job; false when one cannot be computed.
SIMT_DEV bool compute_parity_rows(WarpCtx& w, const GroupRun& g, const TeamJob& j, Lanes l) {
    const TeamRows r = team_rows(w, j, l);
    for (std::uint32_t i = r.first; i < r.end; ++i)
        if (!compute_parity_row(w, g, w.job_rows[i], j.slba, team_row_share(w, j, l, i)))
            return false;
    return true;
}

// The leader: the job of the computation of a step's `rows` rows of group dg (those with page
// work); false when no row has any.
SIMT_DEV bool parity_rows_job(WarpCtx& w, std::uint32_t dg, std::uint32_t rows,
                              std::uint64_t slba) {
    TeamJob& j = team_job(w, kTeamParityRows);
    j.dg = dg;
    j.slba = slba;
    for (std::uint32_t s = 0; s < rows; ++s)
        if (row_computes(w.rows[s])) team_add_row(w, j, s, row_calls(w.rows[s]));
    return j.rows != 0;
}

SIMT_DEV bool add_parity_row_writes(WarpCtx& w, const GroupRun& g, std::uint32_t s,
                                    std::uint64_t slba, bool fua) {
    const Geometry& geo = g.geo;
    const RowPlan& rp = w.rows[s];
    const RowView v = row_view(w, g, rp.row);
    const std::uint64_t first = rp.row * geo.k;
    if (rp.kind == kRowZeroes) {
        for (std::uint32_t m = 0; m < geo.n; ++m)
            if (member_writable(g, m) &&
                !step_add(w, m, zeroes_opcode(g, m), v.sector, g_run.zero_phys, 0, fua))
                return false;
        return true;
    }
    for (std::uint32_t j = rp.jl; j <= rp.jh; ++j) {
        const std::uint32_t m = data_member(geo, rp.row, j);
        if (member_writable(g, m) &&
            !step_add(w, m, kOpWrite, v.sector, w.cmd_pages[first + j - slba], 0, fua))
            return false;
    }
    if (v.p_write && !step_add(w, v.pm, kOpWrite, v.sector, scratch_phys(w, s, geo.k), 0, fua))
        return false;
    if (v.q_write && !step_add(w, v.qm, kOpWrite, v.sector, scratch_phys(w, s, geo.k + 1), 0, fua))
        return false;
    return true;
}

SIMT_DEV std::uint16_t serve_parity(WarpCtx& w, GroupRun& g, bool write, bool zeroes,
                                    std::uint64_t slba, std::uint32_t n, bool fua, Waiter& t) {
    const Geometry& geo = g.geo;
    const std::uint32_t scratch = g_run.scratch_pages;
    std::uint32_t per_batch = scratch / (geo.k + 2);
    if (per_batch > kMaxBatchRows) per_batch = kMaxBatchRows;
    if (per_batch == 0) return kStatusInternalError;
    // A step has up to kMaxBatchRows rows. A step of writes gives each row the scratch pages
    // it needs (write_row_pages), one after the other, and ends before a row that finds too
    // few left. A step of reads: the rows it recovers take the scratch rows below the discard
    // pages (all of them where the discard pages do not fit, and no parity page is bridged
    // then), and it ends before a row to recover that finds none left.
    const bool discard = discard_fits(geo, scratch);
    const std::uint32_t read_scratch_rows = discard ? (scratch - geo.n) / (geo.k + 2) : per_batch;
    const std::uint64_t r0 = slba / geo.k, r1 = (slba + n - 1) / geo.k;
    std::uint32_t rows = 0;
    for (std::uint64_t rb = r0; rb <= r1; rb += rows) {
        bool force_rw = false;
        bool bridge = !write && discard;
        for (;;) {
            rows = std::uint32_t(r1 - rb + 1 < kMaxBatchRows ? r1 - rb + 1 : kMaxBatchRows);
            step_reset(w);
            RowPlanned planned = RowPlanned::kOk;
            std::uint32_t used = 0;  // scratch pages of the write step's rows so far
            // Parity pages of a direct read join the member runs (not again after a failed
            // try, which may have been such a page's).
            for (std::uint32_t s = 0; s < rows && planned == RowPlanned::kOk; ++s) {
                std::int32_t page0 = std::int32_t(s * (geo.k + 2));
                if (write) {
                    const std::uint32_t need = write_row_pages(geo, rb + s, slba, n, zeroes);
                    if (used + need > scratch) {
                        rows = s;  // the next step begins there
                        break;
                    }
                    // A row written whole has its P (and Q) at `used`, its page 0 k before.
                    page0 = need == geo.k + 2 ? std::int32_t(used)
                                              : std::int32_t(used) - std::int32_t(geo.k);
                    used += need;
                }
                w.rows[s].scratch = std::int16_t(page0);
                planned = plan_parity_row(w, g, s, rb + s, write, zeroes, force_rw, slba, n,
                                          bridge ? rb + rows : 0, write || s < read_scratch_rows);
                w.rescue_reads = 0;
                if (planned == RowPlanned::kNoScratch) rows = s;  // the next step begins there
            }
            if (planned == RowPlanned::kFail) return plan_error(write);
            std::uint16_t status = 0;
            StepOutcome o = StepOutcome::kOk;
            const std::uint32_t excluded = w.excluded;
            if (w.ncmds > 0) o = step_judge(w, g, step_run(w, g, t), false, &status);
            if (o == StepOutcome::kAbort)
                return jobs_frozen(w, g, group_index(g), rows, kJobReads);
            if (o == StepOutcome::kFail) return status;
            if (o == StepOutcome::kRetry) {
                // A read error may have been a parity page's: the member is read around only
                // when it fails again without them.
                if (bridge) w.excluded = excluded;
                bridge = false;
                continue;
            }
            if (!team_lead_parity_rows(w, group_index(g), rows, slba)) return plan_error(write);
            if (!write) break;
            step_reset(w);
            for (std::uint32_t s = 0; s < rows; ++s)
                if (!add_parity_row_writes(w, g, s, slba, fua)) return kStatusInternalError;
            const StepResult r = step_run(w, g, t);
            if (zeroes && r.failed != 0 && zeroes_refused(w, g)) {
                force_rw = true;  // zero pages now; some blocks may be zero already
                continue;
            }
            o = step_judge(w, g, r, true, &status);
            if (o == StepOutcome::kAbort)
                return jobs_frozen(w, g, group_index(g), rows, kJobWrites);
            if (o == StepOutcome::kFail) return status;
            if (o == StepOutcome::kRetry) {
                force_rw = true;  // some blocks may be new already: parity from whole rows
                continue;
            }
            break;
        }
    }
    return kStatusSuccess;
}

// ---------------------------------------------------------------------------------------
// Dataset Management

inline constexpr std::uint32_t kDsmMaxRanges = kPageBytes / 16;
inline constexpr std::uint32_t kDsmMaxRangeLbas = 0xFFFFF000u;  // whole pages of any LBA size

// Sends the member range lists built so far (one scratch page per member); a member that
// does not deallocate (Invalid Opcode or Invalid Field) only keeps its blocks.
SIMT_DEV std::uint16_t dsm_send(WarpCtx& w, GroupRun& g, std::uint32_t* counts, Waiter& t) {
    step_reset(w);
    for (std::uint32_t m = 0; m < g.geo.n; ++m) {
        if (counts[m] == 0) continue;
        if (!step_add_dsm(w, m, w.scratch_phys + std::uint64_t(m) * kPageBytes, counts[m]))
            return kStatusInternalError;
        counts[m] = 0;
    }
    if (w.ncmds == 0) return kStatusSuccess;
    const StepResult r = step_run(w, g, t);
    if (r.aborted) return kStatusAborted;
    if (r.timed_out != 0) return kStatusAborted;
    for (std::uint32_t i = 0; i < w.ncmds; ++i) {
        const MemberCmd& c = w.cmds[i];
        if (c.state != kCmdFailed) continue;
        const std::uint16_t sc = c.status & 0x7FFu;
        if (sc != kStatusInvalidOpcode && sc != kStatusInvalidField) return c.status;
    }
    return kStatusSuccess;
}

// Deallocation passes through to the members of a RAID0 group, each group range split into
// one range per member. The other modes acknowledge it and keep their blocks: the kernels
// cannot know whether a member reads deallocated blocks as zeros, so mirrors and parity could
// disagree afterwards.
SIMT_DEV std::uint16_t serve_dsm(WarpCtx& w, GroupRun& g, const Sqe& s, Waiter& t) {
    const Geometry& geo = g.geo;
    if (!sqe_dsm_deallocate(s)) return kStatusSuccess;  // attributes only: advisory
    const std::uint32_t nr = sqe_dsm_ranges(s);
    const std::uint64_t prp1 = sqe_prp1(s);
    if (prp1 == 0 || (prp1 & 15) != 0 || (prp1 & (kPageBytes - 1)) + nr * 16 > kPageBytes)
        return kStatusInvalidField;
    const std::uint32_t* list = reinterpret_cast<const std::uint32_t*>(gpu_addr_of(prp1, nr * 16));
    if (list == nullptr) return kStatusDataTransferError;
    for (std::uint32_t i = 0; i < nr; ++i) {
        const std::uint32_t nlb = simt::ld_relaxed_sys(&list[4 * i + 1]);
        const std::uint64_t slba = simt::ld_relaxed_sys(&list[4 * i + 2]) |
                                   std::uint64_t(simt::ld_relaxed_sys(&list[4 * i + 3])) << 32;
        if (slba > geo.usable_blocks || nlb > geo.usable_blocks - slba) return kStatusLbaOutOfRange;
    }
    if (g.read_only != 0 || g.zero_init != 0) return kStatusWriteProtected;
    if (geo.mode != kRaid0) return kStatusSuccess;
    std::uint32_t counts[lumra::kMaxGroupMembers] = {};
    for (std::uint32_t i = 0; i < nr; ++i) {
        const std::uint32_t nlb = simt::ld_relaxed_sys(&list[4 * i + 1]);
        const std::uint64_t slba = simt::ld_relaxed_sys(&list[4 * i + 2]) |
                                   std::uint64_t(simt::ld_relaxed_sys(&list[4 * i + 3])) << 32;
        if (nlb == 0) continue;
        const std::uint64_t last = slba + nlb - 1;
        for (std::uint32_t m = 0; m < geo.n; ++m) {
            // Rows whose block of member m lies in the range.
            const std::uint64_t r0 = slba / geo.n + (slba % geo.n > m ? 1 : 0);
            if (last / geo.n == 0 && last % geo.n < m) continue;
            const std::uint64_t r1 = last / geo.n - (last % geo.n < m ? 1 : 0);
            if (r1 < r0 || !member_writable(g, m)) continue;
            const std::uint32_t shift = g.m[m].lba_shift;
            std::uint64_t lba = member_lba(row_sector(r0), shift);
            std::uint64_t left = (r1 - r0 + 1) * lbas_per_page(shift);
            while (left > 0) {
                if (counts[m] == kDsmMaxRanges) {
                    const std::uint16_t st = dsm_send(w, g, counts, t);
                    if (st != kStatusSuccess) return st;
                }
                const std::uint32_t piece =
                    std::uint32_t(left < kDsmMaxRangeLbas ? left : kDsmMaxRangeLbas);
                std::uint32_t* e = reinterpret_cast<std::uint32_t*>(
                    w.scratch_gpu + std::uint64_t(m) * kPageBytes + 16ull * counts[m]);
                simt::st_relaxed_sys(&e[0], 0u);
                simt::st_relaxed_sys(&e[1], piece);
                simt::st_relaxed_sys(&e[2], std::uint32_t(lba));
                simt::st_relaxed_sys(&e[3], std::uint32_t(lba >> 32));
                ++counts[m];
                lba += piece;
                left -= piece;
            }
        }
    }
    return dsm_send(w, g, counts, t);
}

// ---------------------------------------------------------------------------------------

SIMT_DEV std::uint16_t serve_flush(WarpCtx& w, GroupRun& g, Waiter& t) {
    for (;;) {
        step_reset(w);
        for (std::uint32_t m = 0; m < g.geo.n; ++m)
            if (member_writable(g, m) && !step_add_flush(w, m)) return kStatusInternalError;
        if (w.ncmds == 0) return kStatusSuccess;
        std::uint16_t status = 0;
        const StepOutcome o = step_judge(w, g, step_run(w, g, t), true, &status);
        if (o == StepOutcome::kOk) return kStatusSuccess;
        if (o == StepOutcome::kAbort) return kStatusAborted;
        if (o == StepOutcome::kFail) return status;
    }
}

}  // namespace lumra::dev
