// The background pass (primary grid, block 0, warp 10): rebuilds the REBUILD members of a
// group in RECOVERY, zeroes the members of a new group (Write Zeroes, or zero pages where a
// member lacks it), makes the redundancy of a group in INIT (parity from the data, mirrors
// copied from the first ONLINE member or the primary), and compares it in RESYNC and in a
// consistency check (cc_pass.h), in chunks of rows under the row locks, on the last member
// queue id (nrq_min) of every member, while the I/O warps serve foreground commands.
//
// What it publishes for the host (member 512-byte sectors): bg_pos, bg_end, the instances of
// the members it rebuilds and their count, then the group id last, so that the host never
// pairs the group with the position of an earlier pass. bg_pos moves only past rows that are
// fully written (a check's: whose findings the host holds); bg_pos == bg_end means done. A stop
// leaves the position where it is; the next run starts at the members' rebuild_pos.
#pragma once

#include <cstdint>

#include "cc_pass.h"
#include "engine_state.h"
#include "gf_stage.h"
#include "member_io.h"
#include "member_queue.h"
#include "parity_engine.h"
#include "raid_io.h"
#include "raid_map.h"
#include "row_lock.h"
#include "simt.h"

namespace lumra::dev {

inline constexpr std::uint16_t kDgsRecovery = 5;
inline constexpr std::uint32_t kPassWarpInBlock = kIoWarpsPerBlock;  // of primary block 0
inline constexpr std::uint32_t kPassRowsPerChunk = 8;                // 32 KiB per member
inline constexpr std::uint64_t kLowSpeedPauseNs = 50000000;  // longest wait for foreground I/O
inline constexpr unsigned int kPassChunkPauseNs = 1000;      // the pause after every chunk

// Kinds of pass, in the order a run chooses them.
inline constexpr std::uint32_t kPassRebuild = 1;
inline constexpr std::uint32_t kPassZero = 2;
inline constexpr std::uint32_t kPassInit = 3;
inline constexpr std::uint32_t kPassResync = 4;
inline constexpr std::uint32_t kPassCheck = 5;

struct PassPlan {
    std::uint64_t start;  // member sectors
    std::uint64_t end;
    std::uint32_t members;  // REBUILD members the pass writes
    std::uint32_t kind;
    std::int32_t dg;       // -1: no pass this run
    std::uint32_t verify;  // kVerify* of a check or a resync
};

SIMT_DEV std::uint32_t pass_kind_of(const GroupRun& g, std::uint16_t state, std::uint8_t policy) {
    if (state == kDgsRescue) return 0;  // the administrator's choice: nothing is rewritten
    if (g.zero_init != 0) return kPassZero;
    if (state == kDgsRecovery) return g.geo.mode == kRaid0 ? 0 : kPassRebuild;
    if (state == kDgsInit) return kPassInit;
    if (state == kDgsResync) return kPassResync;
    if (check_allowed(g, state, policy)) return kPassCheck;
    return 0;
}

SIMT_DEV std::uint64_t smallest_rebuild_pos(const GroupRun& g, std::uint64_t limit) {
    for (std::uint32_t m = 0; m < g.geo.n; ++m)
        if ((g.rebuilding >> m & 1u) != 0 && g.m[m].rebuild_pos < limit) limit = g.m[m].rebuild_pos;
    return limit;
}

// The pass of this run: rebuilds first (they restore the redundancy of data in use), then
// zero initialisation, INIT, RESYNC, the consistency check; the lowest group id within a kind.
SIMT_DEV PassPlan choose_pass() {
    PassPlan p{0, 0, 0, 0, -1, 0};
    lumra::IPCPage* page = ipc;
    for (std::uint32_t kind = kPassRebuild; kind <= kPassCheck; ++kind) {
        for (std::uint32_t dg = 0; dg < lumra::kMaxDriveGroups; ++dg) {
            const GroupRun& g = g_groups[dg];
            if (!g.launched) continue;
            const std::uint8_t policy = simt::ld_relaxed_sys(&page->active[dg].cc_policy);
            if (pass_kind_of(g, simt::ld_relaxed_sys(&page->active[dg].state), policy) != kind)
                continue;
            p.dg = std::int32_t(dg);
            p.kind = kind;
            p.verify = kind == kPassCheck    ? verify_mode_of(policy)
                       : kind == kPassResync ? kVerifyResync
                                             : 0;
            p.end = g.geo.sync_total_sectors;
            if (kind == kPassRebuild) {
                p.members = g.rebuilding;
                p.start = smallest_rebuild_pos(g, p.end);
            } else {
                // The slot's position; all ones: nothing left (a finished pass at once).
                p.start = g.sync_pos < p.end ? g.sync_pos : p.end;
                // RAID0 has no redundancy to make; a mirror's copy pass also brings its
                // REBUILD members up to date, which the host marks rebuilt at its end.
                if (g.geo.mode == kRaid0 && kind != kPassZero) p.start = p.end;
                if (kind == kPassResync && (g.geo.mode == kRaid1 || g.geo.mode == kRaid10)) {
                    p.members = g.rebuilding;
                    p.start = smallest_rebuild_pos(g, p.start);
                }
            }
            p.start -= p.start % kSectorsPerBlock;  // whole rows
            return p;
        }
    }
    return p;
}

// The pass publication and position reports, between the background pass (one warp: the only
// writer) and the host:
// - rebuilding_dg_id: -1 (release) while the pass's words change, its group (release) once
//   they are complete; seq_cst fences keep the relaxed stores of bg_pos, bg_end and the
//   member list between the two.
// - bg_pos: moved (release) after the rows below it are written and the positions the
//   foreground goes by have moved.
// The host acquires rebuilding_dg_id, then the words, then rebuilding_dg_id again: words of a
// later pass, stored after its -1, make the second look see -1 or another group.
// - a member's rebuild_pos and the group's sync_pos (device memory): stored with release by
//   the pass once the member commands of the rows below have completed; the I/O warps acquire
//   them before they read from a rebuilding member or trust the rows' redundancy.
SIMT_DEV void publish_pass(const PassPlan& p) {
    lumra::IPCPage* page = ipc;
    const GroupRun& g = g_groups[p.dg];
    simt::st_release_sys(&page->rebuilding_dg_id, std::int16_t(-1));
    simt::fence_system();
    simt::st_relaxed_sys(&page->bg_pos, p.start);
    simt::st_relaxed_sys(&page->bg_end, p.end);
    std::uint32_t nr = 0;
    for (std::uint32_t m = 0; m < g.geo.n && p.kind == kPassRebuild; ++m)
        if ((p.members >> m & 1u) != 0)
            simt::st_relaxed_sys(&page->rebuild_members[nr++], g.m[m].inst);
    for (std::uint32_t i = nr; i < lumra::kDriveSlots; ++i)
        simt::st_relaxed_sys(&page->rebuild_members[i], std::uint8_t(0xFF));
    simt::st_relaxed_sys(&page->rebuild_member_nr, nr);
    simt::fence_system();
    simt::st_release_sys(&page->rebuilding_dg_id, std::int16_t(p.dg));
}

// Moves the published position and the positions foreground I/O goes by (the rebuilt part
// of a REBUILD member, the part of a group in INIT or RESYNC with valid redundancy).
SIMT_DEV void advance_pass(GroupRun& g, const PassPlan& p, std::uint64_t pos) {
    for (std::uint32_t m = 0; m < g.geo.n; ++m)
        if ((p.members >> m & 1u) != 0 && g.m[m].rebuild_pos < pos)
            simt::st_release_sys(&g.m[m].rebuild_pos, pos);
    if ((p.kind == kPassInit || p.kind == kPassResync) && g.sync_pos < pos)
        simt::st_release_sys(&g.sync_pos, pos);
    simt::fence_system();
    simt::st_release_sys(&ipc->bg_pos, pos);
}

// Scratch page i of row s of a chunk.
SIMT_DEV std::uint64_t pass_page(const WarpCtx& w, std::uint32_t per_row, std::uint32_t s,
                                 std::uint32_t i) {
    return w.scratch_phys + (std::uint64_t(s) * per_row + i) * kPageBytes;
}
SIMT_DEV std::uint8_t* pass_page_gpu(const WarpCtx& w, std::uint32_t per_row, std::uint32_t s,
                                     std::uint32_t i) {
    return w.scratch_gpu + (std::uint64_t(s) * per_row + i) * kPageBytes;
}

// Scratch pages one row needs.
SIMT_DEV std::uint32_t pass_pages_per_row(const Geometry& geo, std::uint32_t kind) {
    if (kind == kPassResync || kind == kPassCheck) return verify_pages_per_row(geo);
    if (geo.mode == kRaid1) return 1;
    if (geo.mode == kRaid10) return 2 * geo.n;  // both halves of every member
    return geo.k + 2;
}

// The reads of rows [r0, r0 + rows): the sources of what the rebuilt members lack, into the
// scratch rows from s0 on.
SIMT_DEV bool plan_rebuild_reads(WarpCtx& w, const GroupRun& g, const PassPlan& p, std::uint64_t r0,
                                 std::uint32_t rows, std::uint32_t s0 = 0) {
    const Geometry& geo = g.geo;
    const std::uint32_t per_row = pass_pages_per_row(geo, kPassRebuild);
    for (std::uint32_t s = s0; s < s0 + rows; ++s) {
        const std::uint64_t row = r0 + (s - s0);
        const std::uint64_t sector = row_sector(row);
        if (geo.mode == kRaid1) {
            int src = -1;
            for (std::uint32_t m = 0; m < geo.n && src < 0; ++m)
                if ((p.members >> m & 1u) == 0 && member_readable(g, w, m, sector)) src = int(m);
            if (src < 0) return false;
            if (!step_add(w, std::uint32_t(src), kOpRead, sector, pass_page(w, per_row, s, 0), 0,
                          false))
                return false;
        } else if (geo.mode == kRaid10) {
            for (std::uint32_t x = 0; x < geo.n; ++x) {
                if ((p.members >> x & 1u) == 0 || !member_writable(g, x)) continue;
                const std::uint32_t y = mirror_member(geo, x);
                const std::uint64_t second = mirror_sector(geo, row);
                if (!member_readable(g, w, y, sector) || !member_readable(g, w, y, second))
                    return false;  // the pair is lost
                // x's first half is y's second half, x's second half y's first half.
                if (!step_add(w, y, kOpRead, second, pass_page(w, per_row, s, 2 * x), 1, false) ||
                    !step_add(w, y, kOpRead, sector, pass_page(w, per_row, s, 2 * x + 1), 0, false))
                    return false;
            }
        } else {
            RowPlan& rp = w.rows[s];
            rp.row = row;
            rp.jl = 1;
            rp.jh = 0;  // no block of a group command
            rp.scratch = std::int16_t(s * per_row);
            int x, y;
            const std::uint32_t lost = row_lost(w, g, row, &x, &y);
            const RowView v = row_view(w, g, row);
            if (!recoverable(lost, v)) return false;
            rp.x = std::int8_t(x);
            rp.y = std::int8_t(y);
            // Data blocks are needed in full whenever a parity block is rebuilt.
            if (!add_recovery_reads(w, g, rp, s, v, 0, false)) return false;
        }
    }
    return true;
}

// RAID5/6: the lost data blocks of the row from the others and the parity that is left, then
// P and Q from the whole row (the lane's share). Pages: data j at j, P at k, Q at k + 1.
SIMT_DEV bool rebuild_parity_row(WarpCtx& w, const GroupRun& g, std::uint32_t s, Lanes l) {
    const Geometry& geo = g.geo;
    const RowPlan& rp = w.rows[s];
    std::uint8_t* data[lumra::kMaxGroupMembers];
    for (std::uint32_t j = 0; j < geo.k; ++j) data[j] = scratch_gpu(w, s, j);
    std::uint8_t* p = scratch_gpu(w, s, geo.k);
    std::uint8_t* q = geo.parity == 2 ? scratch_gpu(w, s, geo.k + 1) : nullptr;
    if (rp.x >= 0) {
        const GfTables tables = staged_gf_tables();
        const std::uint8_t* p_in = (rp.parity_in & kParityInP) != 0 ? p : nullptr;
        const std::uint8_t* q_in = (rp.parity_in & kParityInQ) != 0 ? q : nullptr;
        if (!recover_data(tables, data, geo.k, rp.x, rp.y, p_in, q_in, kPageBytes, l)) return false;
    }
    pq_generate(data, geo.k, p, q, kPageBytes, l);
    return true;
}

SIMT_DEV bool plan_rebuild_writes(WarpCtx& w, const GroupRun& g, const PassPlan& p,
                                  std::uint64_t r0, std::uint32_t rows, std::uint32_t s0 = 0) {
    const Geometry& geo = g.geo;
    const std::uint32_t per_row = pass_pages_per_row(geo, kPassRebuild);
    for (std::uint32_t s = s0; s < s0 + rows; ++s) {
        const std::uint64_t row = r0 + (s - s0);
        const std::uint64_t sector = row_sector(row);
        for (std::uint32_t m = 0; m < geo.n; ++m) {
            if ((p.members >> m & 1u) == 0 || !member_writable(g, m)) continue;
            if (geo.mode == kRaid1) {
                if (!step_add(w, m, kOpWrite, sector, pass_page(w, per_row, s, 0), 0, false))
                    return false;
            } else if (geo.mode == kRaid10) {
                if (!step_add(w, m, kOpWrite, sector, pass_page(w, per_row, s, 2 * m), 0, false) ||
                    !step_add(w, m, kOpWrite, mirror_sector(geo, row),
                              pass_page(w, per_row, s, 2 * m + 1), 1, false))
                    return false;
            } else {
                const int j = index_on_member(geo, row, m);
                const std::uint32_t page =
                    j >= 0 ? std::uint32_t(j) : (m == p_member(geo, row) ? geo.k : geo.k + 1);
                if (!step_add(w, m, kOpWrite, sector, pass_page(w, per_row, s, page), 0, false))
                    return false;
            }
        }
    }
    return true;
}

// INIT: the first ONLINE member of a mirror (RAID10: each block's primary, its
// copy where the primary is being rebuilt), every data block of a parity row.
SIMT_DEV int mirror_source(const WarpCtx& w, const GroupRun& g, std::uint64_t sector) {
    for (std::uint32_t m = 0; m < g.geo.n; ++m)
        if ((g.online >> m & 1u) != 0 && member_readable(g, w, m, sector)) return int(m);
    return -1;
}

// RAID10: where INIT copies pair j of a row from: 0 the primary, 1 the copy (the primary is
// being rebuilt), -1 the pair is lost. The copy read from is not written back.
SIMT_DEV int raid10_sync_source(const WarpCtx& w, const GroupRun& g, std::uint64_t row,
                                std::uint32_t j) {
    const Geometry& geo = g.geo;
    const bool p_ok = member_readable(g, w, j, row_sector(row));
    const bool c_ok = member_readable(g, w, mirror_member(geo, j), mirror_sector(geo, row));
    if (p_ok && (g.rebuilding >> j & 1u) == 0) return 0;
    if (c_ok) return 1;
    return p_ok ? 0 : -1;
}

SIMT_DEV bool plan_sync_reads(WarpCtx& w, const GroupRun& g, std::uint64_t r0, std::uint32_t rows) {
    const Geometry& geo = g.geo;
    const std::uint32_t per_row = pass_pages_per_row(geo, kPassRebuild);
    for (std::uint32_t s = 0; s < rows; ++s) {
        const std::uint64_t row = r0 + s;
        const std::uint64_t sector = row_sector(row);
        if (geo.mode == kRaid1) {
            const int src = mirror_source(w, g, sector);
            if (src < 0) return false;
            if (!step_add(w, std::uint32_t(src), kOpRead, sector, pass_page(w, per_row, s, 0), 0,
                          false))
                return false;
        } else if (geo.mode == kRaid10) {
            for (std::uint32_t j = 0; j < geo.n; ++j) {
                const std::uint64_t page = pass_page(w, per_row, s, j);
                const int from = raid10_sync_source(w, g, row, j);
                if (from < 0) return false;  // the pair is lost
                const bool ok = from == 0 ? step_add(w, j, kOpRead, sector, page, 0, false)
                                          : step_add(w, mirror_member(geo, j), kOpRead,
                                                     mirror_sector(geo, row), page, 1, false);
                if (!ok) return false;
            }
        } else if (geo.mode == kRaid5 || geo.mode == kRaid6) {
            RowPlan& rp = w.rows[s];
            rp.row = row;
            rp.scratch = std::int16_t(s * per_row);
            int x, y;
            // A row with a data block lost keeps its parity: it is the only copy of that block.
            rp.kind = row_lost(w, g, row, &x, &y) == 0 ? kRowFullWrite : 0;
            if (rp.kind == 0) continue;
            for (std::uint32_t j = 0; j < geo.k; ++j)
                if (!step_add(w, data_member(geo, row, j), kOpRead, sector, scratch_phys(w, s, j),
                              0, false))
                    return false;
        }
    }
    return true;
}

SIMT_DEV bool plan_sync_writes(WarpCtx& w, const GroupRun& g, const PassPlan& p, std::uint64_t r0,
                               std::uint32_t rows) {
    const Geometry& geo = g.geo;
    const std::uint32_t per_row = pass_pages_per_row(geo, kPassRebuild);
    for (std::uint32_t s = 0; s < rows; ++s) {
        const std::uint64_t row = r0 + s;
        const std::uint64_t sector = row_sector(row);
        if (p.kind == kPassZero) {
            for (std::uint32_t m = 0; m < geo.n; ++m)
                if (member_writable(g, m) &&
                    !step_add(w, m, zeroes_opcode(g, m), sector, g_run.zero_phys, 0, false))
                    return false;
        } else if (geo.mode == kRaid1) {
            const int src = mirror_source(w, g, sector);
            for (std::uint32_t m = 0; m < geo.n; ++m)
                if (int(m) != src && member_writable(g, m) &&
                    !step_add(w, m, kOpWrite, sector, pass_page(w, per_row, s, 0), 0, false))
                    return false;
        } else if (geo.mode == kRaid10) {
            for (std::uint32_t j = 0; j < geo.n; ++j) {
                const std::uint32_t c = mirror_member(geo, j);
                const std::uint64_t page = pass_page(w, per_row, s, j);
                if (raid10_sync_source(w, g, row, j) == 0) {
                    if (member_writable(g, c) &&
                        !step_add(w, c, kOpWrite, mirror_sector(geo, row), page, 1, false))
                        return false;
                } else if (member_writable(g, j) &&
                           !step_add(w, j, kOpWrite, sector, page, 0, false)) {
                    return false;
                }
            }
        } else if (geo.mode == kRaid5 || geo.mode == kRaid6) {
            if (w.rows[s].kind == 0) continue;
            const RowView v = row_view(w, g, row);
            if (v.p_write &&
                !step_add(w, v.pm, kOpWrite, sector, scratch_phys(w, s, geo.k), 0, false))
                return false;
            if (v.q_write &&
                !step_add(w, v.qm, kOpWrite, sector, scratch_phys(w, s, geo.k + 1), 0, false))
                return false;
        }
    }
    return true;
}

SIMT_DEV void sync_parity_row(WarpCtx& w, const GroupRun& g, std::uint32_t s, Lanes l) {
    const Geometry& geo = g.geo;
    const std::uint8_t* data[lumra::kMaxGroupMembers];
    for (std::uint32_t j = 0; j < geo.k; ++j) data[j] = scratch_gpu(w, s, j);
    pq_generate(data, geo.k, scratch_gpu(w, s, geo.k),
                geo.parity == 2 ? scratch_gpu(w, s, geo.k + 1) : nullptr, kPageBytes, l);
}

// The lane's share of a pass job of a RAID5/6 group: the rebuild's recovery and parity, or
// the resynchronisation's parity.
SIMT_DEV bool pass_compute(WarpCtx& w, const GroupRun& g, const TeamJob& j, Lanes l) {
    const TeamRows r = team_rows(w, j, l);
    for (std::uint32_t i = r.first; i < r.end; ++i) {
        const Lanes share = team_row_share(w, j, l, i);
        if (j.pass_kind != kPassRebuild)
            sync_parity_row(w, g, w.job_rows[i], share);
        else if (!rebuild_parity_row(w, g, w.job_rows[i], share))
            return false;
    }
    return true;
}

// The leader: the job of the parity work of a pass step of group dg on scratch rows
// [s0, s0 + rows); false when there is none.
SIMT_DEV bool pass_rows_job(WarpCtx& w, std::uint32_t dg, std::uint32_t kind, std::uint32_t s0,
                            std::uint32_t rows) {
    const GroupRun& g = g_groups[dg];
    if (g.geo.mode != kRaid5 && g.geo.mode != kRaid6) return false;
    TeamJob& j = team_job(w, kTeamPassRows);
    j.dg = dg;
    j.pass_kind = kind;
    for (std::uint32_t s = s0; s < s0 + rows; ++s) {
        if (kind == kPassRebuild)
            team_add_row(w, j, s, w.rows[s].x >= 0 ? 2 : 1);  // the recovery, then the parity
        else if (w.rows[s].kind != 0)
            team_add_row(w, j, s, 1);
    }
    return j.rows != 0;
}

// Does the pass's work on rows [r0, r0 + rows), whose row lock the caller holds. False when
// the pass cannot go on (the sources are lost, the members it rebuilds are gone, or the engine
// stops on an assertion).
SIMT_DEV bool pass_rows(WarpCtx& w, GroupRun& g, PassPlan& p, std::uint64_t r0, std::uint32_t rows,
                        Waiter& t) {
    bool ok = false;
    w.excluded = 0;
    const bool rebuild = p.kind == kPassRebuild;
    const bool parity = g.geo.mode == kRaid5 || g.geo.mode == kRaid6;
    for (;;) {
        p.members &= group_present(g);
        if (rebuild && p.members == 0) break;
        step_reset(w);
        if (rebuild ? !plan_rebuild_reads(w, g, p, r0, rows)
                    : p.kind != kPassZero && !plan_sync_reads(w, g, r0, rows))
            break;
        std::uint16_t status = 0;
        StepOutcome o = StepOutcome::kOk;
        if (w.ncmds > 0) o = step_judge(w, g, step_run(w, g, t), false, &status);
        if (o == StepOutcome::kRetry) continue;
        if (o != StepOutcome::kOk) break;
        if (parity && p.kind != kPassZero &&
            !team_lead_pass_rows(w, std::uint32_t(p.dg), p.kind, 0, rows))
            break;
        step_reset(w);
        if (rebuild ? !plan_rebuild_writes(w, g, p, r0, rows)
                    : !plan_sync_writes(w, g, p, r0, rows))
            break;
        o = StepOutcome::kOk;
        if (w.ncmds > 0) {
            const StepResult r = step_run(w, g, t);
            if (p.kind == kPassZero && r.failed != 0 && zeroes_refused(w, g)) continue;
            o = step_judge(w, g, r, true, &status);
        }
        if (o == StepOutcome::kRetry) continue;  // a member written was given up
        ok = o == StepOutcome::kOk;
        break;
    }
    w.excluded = 0;
    return ok && (!rebuild || (p.members & group_present(g)) != 0);
}

SIMT_DEV bool pass_chunk(WarpCtx& w, GroupRun& g, PassPlan& p, std::uint32_t slot, std::uint64_t r0,
                         std::uint32_t rows, Waiter& t) {
    if (!row_lock_acquire(slot, std::uint32_t(p.dg), r0, r0 + rows - 1, t)) return false;
    const bool ok = pass_rows(w, g, p, r0, rows, t);
    row_lock_release(slot);
    return ok;
}

// The pause the pass takes after every chunk, at every speed. A chunk waits only where its
// members have not answered yet when it looks: members that answer every command before that
// (a controller faster than the pass polls) leave it no wait, and without this pause the pass
// over a whole group would be one loop that never yields. On the executor, where the warps of
// a block take turns only at primitives, that loop would hold off the I/O warps of its block
// to the end of the pass, and the watchdog would end the launch of a pass longer than its limit.
SIMT_DEV void pass_yield(Waiter& t) { waiter_pause(t, kPassChunkPauseNs); }

SIMT_DEV bool step_clean(const StepResult& r) {
    return !r.aborted && r.failed == 0 && r.timed_out == 0;
}

// A rebuild of up to `chunks` chunks of `rows` rows from r0 under one row lock: the step that
// writes a chunk also reads the next one (into the other half of the scratch rows), so that
// the sources are read while the rebuilt members are written. A step with any failure leaves
// the chunk to pass_rows, which judges it. Moves the position past every chunk written; false
// when the pass cannot go on.
SIMT_DEV bool rebuild_pipelined(WarpCtx& w, GroupRun& g, PassPlan& p, std::uint64_t r0,
                                std::uint32_t rows, std::uint32_t chunks, std::uint64_t end_row,
                                Waiter& t, std::uint64_t* reached) {
    std::uint64_t last = r0 + std::uint64_t(rows) * chunks;
    if (last > end_row) last = end_row;
    if (!row_lock_acquire(kPassWarp, std::uint32_t(p.dg), r0, last - 1, t)) return false;
    auto count = [&](std::uint64_t at) {
        return std::uint32_t(last - at < rows ? last - at : std::uint64_t(rows));
    };
    w.excluded = 0;
    bool ok = true;
    std::uint64_t cur = r0;
    std::uint32_t half = 0;
    // The first chunk's sources.
    p.members &= group_present(g);
    step_reset(w);
    bool ahead = p.members != 0 && plan_rebuild_reads(w, g, p, cur, count(cur), 0) &&
                 step_clean(step_run(w, g, t)) &&
                 team_lead_pass_rows(w, std::uint32_t(p.dg), kPassRebuild, 0, count(cur));
    while (cur < last) {
        const std::uint32_t n = count(cur);
        const std::uint64_t next = cur + n;
        const bool more = next < last;
        const std::uint32_t other = half == 0 ? rows : 0;
        bool written = false, next_ahead = false;
        if (ahead) {
            step_reset(w);
            if (plan_rebuild_writes(w, g, p, cur, n, half) &&
                (!more || plan_rebuild_reads(w, g, p, next, count(next), other)) &&
                step_clean(step_run(w, g, t))) {
                written = true;
                next_ahead = more && team_lead_pass_rows(w, std::uint32_t(p.dg), kPassRebuild,
                                                         other, count(next));
            }
        }
        if (!written && !pass_rows(w, g, p, cur, n, t)) {
            ok = false;
            break;
        }
        advance_pass(g, p, next * kSectorsPerBlock);
        *reached = next;
        cur = next;
        half = other;
        ahead = next_ahead;
        if ((p.members & group_present(g)) == 0) {
            ok = false;
            break;
        }
        if (run_stopping()) break;
        pass_yield(t);
    }
    w.excluded = 0;
    row_lock_release(kPassWarp);
    return ok;
}

SIMT_DEV void pass_queues(WarpCtx& w, bool store) {
    const std::uint32_t qid = g_run.nrq_min;
    if (store)
        store_member_queues(w, qid);
    else
        load_member_queues(w, qid);
}

// Between two chunks: the pass yields, and under the LOW speed gives way to foreground
// commands (for a bounded time).
SIMT_DEV void pass_throttle(const lumra::DGLaunchSlot& slot, Waiter& t) {
    pass_yield(t);
    if (simt::ld_relaxed_sys(&slot.rebuild_speed) > 1) return;
    const std::uint64_t since = simt::globaltimer_ns();
    while (simt::ld_acquire_sys(&g_run.busy_warps) != 0 && !run_stopping() &&
           simt::globaltimer_ns() - since < kLowSpeedPauseNs)
        waiter_pause(t, 100000);
}

// The pass's rows per chunk step: the slot's speed in chunks, within the scratch pages.
SIMT_DEV std::uint32_t pass_batch_rows(const Geometry& geo, std::uint32_t kind,
                                       const lumra::DGLaunchSlot& slot) {
    std::uint32_t speed = simt::ld_relaxed_sys(&slot.rebuild_speed);
    if (speed == 0) speed = 1;
    if (speed > 32) speed = 32;
    std::uint32_t rows = speed * kPassRowsPerChunk;
    std::uint32_t room = g_run.pass_scratch_pages / pass_pages_per_row(geo, kind);
    if (room > kMaxPassRows) room = kMaxPassRows;
    if (rows > room) rows = room;
    return rows;
}

SIMT_DEV void background_pass_main(Waiter& t) {
    if (!g_run.ready) return;
    const PassPlan chosen = choose_pass();
    if (chosen.dg < 0) return;
    PassPlan p = chosen;
    GroupRun& g = g_groups[p.dg];
    const lumra::DGLaunchSlot& slot = ipc->active[p.dg];
    WarpCtx& w = g_warps[kPassWarp];
    publish_pass(p);
    const bool check = p.kind == kPassCheck;
    if (check && g_cc.held_nr != 0) {
        // Findings the last run could not hand over come first; a batch that ended the
        // check ends it again.
        const bool ends = (g_cc.held[g_cc.held_nr - 1] >> 56) == lumra::kCceFoundInconsistent;
        if (!cc_publish(t) || ends) return;
    }
    if (p.start >= p.end) return;
    pass_queues(w, false);
    const std::uint32_t batch = pass_batch_rows(g.geo, p.kind, slot);
    std::uint64_t row = p.start / kSectorsPerBlock;
    const std::uint64_t end_row = p.end / kSectorsPerBlock;
    // The pass's member commands are listed in an entry of the command pool of its own.
    rcmd_take(w, kRaidCmdPass, std::uint8_t(p.kind), std::uint32_t(p.dg), 0, 0, row,
              std::uint32_t(end_row - row), false);
    // A rebuild at more than the lowest speed keeps the next chunk's reads in flight while it
    // writes, in halves of the scratch rows, up to 8 chunks under one row lock.
    const std::uint32_t speed = simt::ld_relaxed_sys(&slot.rebuild_speed);
    const bool pipelined = p.kind == kPassRebuild && speed > 1 && batch >= 2;
    if (pipelined) {
        const std::uint32_t chunks = speed < 8 ? speed : 8;
        while (row < end_row && !run_stopping()) {
            if (!rebuild_pipelined(w, g, p, row, batch / 2, chunks, end_row, t, &row)) {
                simt::dprintf("DG%d: rebuild stopped at row %llu", p.dg, (unsigned long long)row);
                break;
            }
            waiter_tick(t);
        }
    }
    while (!pipelined && batch > 0 && row < end_row && !run_stopping()) {
        const std::uint32_t rows =
            std::uint32_t(end_row - row < batch ? end_row - row : std::uint64_t(batch));
        bool stop = false, later = false;
        const bool done = p.verify != 0 ? verify_chunk(w, g, p.dg, p.verify, kPassWarp, row, rows,
                                                       t, &stop, &later)
                                        : pass_chunk(w, g, p, kPassWarp, row, rows, t);
        if (!done) {
            simt::dprintf("DG%d: pass %u stopped at row %llu", p.dg, p.kind,
                          (unsigned long long)row);
            break;
        }
        if (later) {
            // The chunk's repairs wait for the host to take the last batch.
            simt::atomic_add<simt::relaxed, simt::device>(&g_run.cc_deferrals, 1u);
            if (!cc_drained(t)) break;
            continue;
        }
        // The chunk's findings are in the host's hands before the position moves past it,
        // and the end is shown only once the host has taken the last batch.
        if (check && !cc_publish(t)) break;
        if (stop) {
            simt::dprintf("DG%d: check ended by a finding at row %llu", p.dg,
                          (unsigned long long)row);
            break;
        }
        row += rows;
        if (check && row >= end_row && !cc_drained(t)) break;
        advance_pass(g, p, row * kSectorsPerBlock);
        pass_throttle(slot, t);
    }
    if (simt::asserted()) return;
    rcmd_free(w);
    pass_queues(w, true);
}

}  // namespace lumra::dev
