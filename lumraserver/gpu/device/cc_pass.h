// Comparing a group's redundancy with its data, row chunk by row chunk: the consistency check
// (findings reported to the host, repaired under auto-fix) and RESYNC (differences rewritten
// silently, rows that already agree left alone).
//
// Per row: RAID1 compares every readable copy with the first ONLINE one; RAID10 compares the
// primary (first half of member j) with its copy (second half of member n-1-j), a pair with a
// member out is skipped by the check; RAID5/6 recompute P and Q from the data and compare them
// with the parity that can be read (RAID6 with one data block out: the block from P, then Q).
// Repairs rewrite the second copy or the parity: one copy of a mirror or a RAID5 row cannot be
// told from the other. A whole RAID6 row whose P and Q both disagree with its data shows by
// its syndromes whether one data block explains both: that block is rewritten from P and
// reported as repaired; a row that no single block explains gets its P and Q rewritten from
// the data, reported as force-resynced.
//
// A block that its member cannot read (verify_read.h pins the failed command down to its
// blocks) is served by the other copy or rebuilt from the rest of the row, written back to its
// member and reported once for its row as force-resynced, under every policy. A block that no
// member and no redundancy delivers is a finding that cannot be fixed and ends the check.
//
// Findings go to cc_event_list as kind << 56 | position (group block for mirrors, stripe row
// for parity groups) in batches: a batch is written only while the host's events-pending flag
// is clear (the host has taken the whole list), with the group it belongs to in the page, then
// the flag is set; the host takes the list and clears the flag. A published batch stays until
// the host has taken it, whatever the next run checks. A chunk's repairs are written only while
// the flag is clear, so that its findings are handed over right after them: no row is changed
// with its finding still held when the run stops. A batch without repairs that the run could
// not hand over before it stopped is held for the next run of the same check.
#pragma once

#include <cstdint>

#include "engine_state.h"
#include "gf_stage.h"
#include "gpu_queue.h"
#include "member_io.h"
#include "parity_engine.h"
#include "raid_io.h"
#include "raid_map.h"
#include "row_lock.h"
#include "simt.h"
#include "verify_read.h"
#include "warp_team.h"

namespace lumra::dev {

inline constexpr std::uint16_t kDgsOptimal = 2;
inline constexpr std::uint16_t kDgsPartiallyDegraded = 4;

// What a verification does with a difference.
inline constexpr std::uint32_t kVerifyStop = 1;    // report it and end the pass
inline constexpr std::uint32_t kVerifyFix = 2;     // rewrite the redundancy, report the repair
inline constexpr std::uint32_t kVerifyResync = 3;  // rewrite the redundancy, report nothing

// VerifyRow::fix of a RAID5/6 row: bit 0 P, bit 1 Q, or the data block v.src alone.
inline constexpr std::uint32_t kFixData = 4;

inline constexpr std::uint32_t kCcHeldCapacity = kMaxPassRows * lumra::kMaxGroupMembers;

// The findings not yet handed over, kept across runs, and the rows of the chunk.
struct CcState {
    std::int32_t held_dg;  // group of the held findings
    std::uint32_t held_nr;
    std::uint64_t held[kCcHeldCapacity];
    VerifyRow rows[kMaxPassRows];
    std::uint32_t locate[simt::kWarpSize];  // each lane's verdict on a row's syndromes
};

}  // namespace lumra::dev

SIMT_DEVVAR_EXTERN(lumra::dev::CcState, g_cc);

namespace lumra::dev {

inline constexpr std::uint32_t kNoLocatedBlock = 0xFF;

// The leader, after a locate job: the data block that the lanes' verdicts together name
// alone, else kNoLocatedBlock (gpu_queue.cu; compiled apart from the pass's role, whose
// registers its loop would take).
SIMT_DEV_NOINLINE std::uint32_t located_data_block();

// The policy byte of a slot as the check applies it: auto-fix, or stop-on-error for every
// other non-zero value.
SIMT_DEV std::uint32_t verify_mode_of(std::uint8_t policy) {
    return policy == lumra::kCcpAutoFix ? kVerifyFix : kVerifyStop;
}

SIMT_DEV bool check_allowed(const GroupRun& g, std::uint16_t state, std::uint8_t policy) {
    return policy != lumra::kCcpNone && g.geo.mode != kRaid0 &&
           (state == kDgsOptimal || state == kDgsPartiallyDegraded);
}

// Drops the held findings of a check this run does not carry (it was stopped or moved to
// another group): they changed nothing on the members, a later check finds them again. A
// published batch is left for the host, which records it for the group the page names. Runs
// before anything is published.
SIMT_DEV void cc_drop_stale(lumra::IPCPage* page) {
    CcState& c = g_cc;
    if (c.held_nr == 0 || c.held_dg < 0 || c.held_dg >= lumra::kMaxDriveGroups) {
        c.held_nr = 0;
        return;
    }
    const GroupRun& g = g_groups[c.held_dg];
    if (g.launched != 0 && check_allowed(g, simt::ld_relaxed_sys(&page->active[c.held_dg].state),
                                         simt::ld_relaxed_sys(&page->active[c.held_dg].cc_policy)))
        return;
    simt::dprintf("DG%d: %u findings of an ended check dropped", c.held_dg, c.held_nr);
    c.held_nr = 0;
}

// Whether a batch can be handed over now: the host has taken the last one.
SIMT_DEV bool cc_list_free() { return simt::ld_acquire_sys(&ipc->cc_events_pending) == 0; }

SIMT_DEV void cc_hold(std::int32_t dg, std::uint32_t kind, std::uint64_t position) {
    CcState& c = g_cc;
    if (c.held_nr != 0 && c.held_dg != dg) c.held_nr = 0;
    c.held_dg = dg;
    if (c.held_nr < kCcHeldCapacity)
        c.held[c.held_nr++] = std::uint64_t(kind) << 56 | (position & ((1ull << 56) - 1));
}

// The findings' hand-over between the check (one warp: the only writer) and the host:
// - cc_event_list[], cc_event_nr (device memory), cc_list_dg_id: written while
//   cc_events_pending is 0, the entries relaxed, the count with release.
// - cc_events_pending: stored 1 with release (after a system fence) once the batch is whole;
//   the host acquires it, copies the list and the count, clears them, waits for its copies to
//   end and then stores 0 with release; the check acquires that 0 before it writes the next
//   batch over the list.
// Hands the held findings to the host; false when the run stops before the host has taken the
// previous batch (the findings stay held).
SIMT_DEV bool cc_publish(Waiter& t) {
    CcState& c = g_cc;
    if (c.held_nr == 0) return true;
    lumra::IPCPage* page = ipc;
    while (!cc_list_free()) {
        if (run_stopping()) return false;
        waiter_pause(t, 100000);
    }
    // The host took every entry before it cleared the flag: the batch starts the list.
    for (std::uint32_t i = 0; i < c.held_nr; ++i)
        simt::st_relaxed_sys(&cc_event_list[i], c.held[i]);
    simt::st_relaxed_sys(&page->cc_list_dg_id, std::int16_t(c.held_dg));
    simt::fence_system();
    simt::st_release_sys(&cc_event_nr, c.held_nr);
    c.held_nr = 0;
    simt::fence_system();
    simt::st_release_sys(&page->cc_events_pending, std::uint16_t(1));
    return true;
}

// Waits until the host has taken every batch; false when the run stops first.
SIMT_DEV bool cc_drained(Waiter& t) {
    lumra::IPCPage* page = ipc;
    while (simt::ld_acquire_sys(&page->cc_events_pending) != 0) {
        if (run_stopping()) return false;
        waiter_pause(t, 100000);
    }
    return true;
}

// ---------------------------------------------------------------------------------------

// A check's row of a RAID5/6 group, the lane's share: the lost data blocks x, y recovered
// (flags bit 0: from P, bit 1: from Q), then P and Q of the row into their own pages.
SIMT_DEV void check_parity_compute(WarpCtx& w, const GroupRun& g, const TeamJob& j, Lanes l) {
    const Geometry& geo = g.geo;
    const std::uint32_t s = j.s0;
    std::uint8_t* data[lumra::kMaxGroupMembers];
    for (std::uint32_t i = 0; i < geo.k; ++i) data[i] = verify_page_gpu(w, geo, s, i);
    if (j.x >= 0) {
        const GfTables tables = staged_gf_tables();
        recover_data(tables, data, geo.k, j.x, j.y,
                     (j.flags & 1u) != 0 ? verify_page_gpu(w, geo, s, geo.k) : nullptr,
                     (j.flags & 2u) != 0 ? verify_page_gpu(w, geo, s, geo.k + 1) : nullptr,
                     kPageBytes, l);
    }
    pq_generate(data, geo.k, verify_page_gpu(w, geo, s, geo.k + 2),
                geo.parity == 2 ? verify_page_gpu(w, geo, s, geo.k + 3) : nullptr, kPageBytes, l);
}

// A RAID6 row's syndromes, the lane's share: its verdict for the leader (P, Q as read and as
// computed from the data by check_parity_compute).
SIMT_DEV void check_locate_share(WarpCtx& w, const GroupRun& g, const TeamJob& j, Lanes l) {
    const Geometry& geo = g.geo;
    const std::uint32_t s = j.s0;
    g_cc.locate[l.lane] = lane_locate_share(
        staged_gf_tables(), verify_page_gpu(w, geo, s, geo.k),
        verify_page_gpu(w, geo, s, geo.k + 2), verify_page_gpu(w, geo, s, geo.k + 1),
        verify_page_gpu(w, geo, s, geo.k + 3), geo.k, kPageBytes, l);
}

// The leader: the data block of row s that alone explains its syndromes, found by all 32
// lanes; kNoLocatedBlock when none does.
SIMT_DEV std::uint32_t team_lead_locate(WarpCtx& w, std::uint32_t dg, std::uint32_t s) {
    team_fill_locate(w, dg, s);
    team_begin(w);
    team_locate_share(w);
    team_end(w, true);
    return located_data_block();
}

// The leader: the job of a check's row s of group dg (check_parity_compute).
SIMT_DEV void check_row_job(WarpCtx& w, std::uint32_t dg, std::uint32_t s, int x, int y,
                            std::uint32_t flags) {
    TeamJob& j = team_job(w, kTeamCheckRow);
    j.dg = dg;
    j.s0 = s;
    j.x = x;
    j.y = y;
    j.flags = flags;
}

SIMT_DEV bool verify_plan_reads(WarpCtx& w, const GroupRun& g, std::uint32_t mode, std::uint64_t r0,
                                std::uint32_t rows, VerifyRow* vr) {
    const Geometry& geo = g.geo;
    const bool resync = mode == kVerifyResync;
    for (std::uint32_t s = 0; s < rows; ++s) {
        VerifyRow& v = vr[s];
        v = VerifyRow{0, 0, 0, 0, {0, 0}, {0, 0}, 0xFF, 0, {0, 0}};
        const std::uint64_t row = r0 + s;
        const std::uint64_t sector = row_sector(row);
        if (geo.mode == kRaid1) {
            int src = -1;
            for (std::uint32_t m = 0; m < geo.n && src < 0; ++m)
                if ((g.online >> m & 1u) != 0 && member_readable(g, w, m, sector)) src = int(m);
            if (src < 0) return false;
            v.src = std::uint8_t(src);
            for (std::uint32_t m = 0; m < geo.n; ++m) {
                if (!member_readable(g, w, m, sector)) continue;
                if (!step_add(w, m, kOpRead, sector, verify_page(w, geo, s, m), 0, false))
                    return false;
                v.read |= 1u << m;
            }
        } else if (geo.mode == kRaid10) {
            const std::uint64_t second = mirror_sector(geo, row);
            for (std::uint32_t j = 0; j < geo.n; ++j) {
                const std::uint32_t c = mirror_member(geo, j);
                const bool p_ok = member_readable(g, w, j, sector);
                const bool c_ok = member_readable(g, w, c, second);
                // The primary is the source unless it is being rebuilt or cannot be read.
                const bool from_copy = c_ok && (!p_ok || (g.rebuilding >> j & 1u) != 0);
                if (!p_ok && !c_ok) {
                    if (resync) return false;  // the pair is lost
                    continue;
                }
                if (!resync && !(p_ok && c_ok)) continue;  // a pair with a member out
                v.read |= 1u << j;
                if (from_copy) v.dir |= 1u << j;
                if (p_ok && c_ok) v.cmp |= 1u << j;
                if (p_ok &&
                    !step_add(w, j, kOpRead, sector, verify_page(w, geo, s, 2 * j), 0, false))
                    return false;
                if (c_ok &&
                    !step_add(w, c, kOpRead, second, verify_page(w, geo, s, 2 * j + 1), 1, false))
                    return false;
            }
        } else {
            int x, y;
            const std::uint32_t lost = row_lost(w, g, row, &x, &y);
            const RowView rv = row_view(w, g, row);
            if (lost == 1 && !resync && geo.parity == 2 && rv.p_read && rv.q_read) {
                v.src = std::uint8_t(x);
            } else if (lost != 0 || (!resync && !rv.p_read && !rv.q_read)) {
                // Nothing to compare; a resync keeps the parity of a row with a block lost,
                // the only copy of that block.
                v.skip = 1;
                continue;
            }
            for (std::uint32_t j = 0; j < geo.k; ++j)
                if (int(j) != x && !step_add(w, data_member(geo, row, j), kOpRead, sector,
                                             verify_page(w, geo, s, j), 0, false))
                    return false;
            if (rv.p_read) {
                if (!step_add(w, rv.pm, kOpRead, sector, verify_page(w, geo, s, geo.k), 0, false))
                    return false;
                v.read |= 1u;
            }
            if (rv.q_read) {
                if (!step_add(w, rv.qm, kOpRead, sector, verify_page(w, geo, s, geo.k + 1), 0,
                              false))
                    return false;
                v.read |= 2u;
            }
        }
    }
    return true;
}

// Compares row s; returns the findings it adds (repairs are planned in v.fix, blocks that could
// not be read and are written from the redundancy in v.heal).
SIMT_DEV std::uint32_t verify_compare(WarpCtx& w, const GroupRun& g, std::int32_t dg,
                                      std::uint32_t mode, std::uint64_t row, std::uint32_t s,
                                      VerifyRow& v, bool* stop) {
    const Geometry& geo = g.geo;
    const bool resync = mode == kVerifyResync;
    const std::uint32_t kind =
        mode == kVerifyFix ? lumra::kCceRepaired : lumra::kCceFoundInconsistent;
    std::uint32_t found = 0;
    auto report = [&](std::uint64_t position) {
        ++found;
        if (resync) return;
        cc_hold(dg, kind, position);
        if (mode == kVerifyStop) *stop = true;
    };
    // Blocks that could not be read, served by the other members and written back, whatever
    // the policy: a read error is no difference between copies.
    auto resynced = [&](std::uint64_t position) {
        ++found;
        if (!resync) cc_hold(dg, lumra::kCceForceResynced, position);
    };
    // A block that neither its member nor the redundancy delivers: a finding that cannot be
    // fixed, which ends the check (a resync leaves it as it is).
    auto unreadable = [&](std::uint64_t position) {
        ++found;
        if (resync) return;
        cc_hold(dg, lumra::kCceFoundInconsistent, position);
        *stop = true;
        simt::dprintf("DG%d: position %llu unreadable on every member", dg,
                      (unsigned long long)position);
    };
    if (geo.mode == kRaid1) {
        const std::uint32_t good = v.read & ~v.bad[0];
        if ((good >> v.src & 1u) == 0) {
            // The copy compared against could not be read: an ONLINE copy that was, else any.
            std::uint32_t m = 0;
            while (m < geo.n && ((good & g.online) >> m & 1u) == 0) ++m;
            if (m == geo.n) m = 0;
            while (m < geo.n && (good >> m & 1u) == 0) ++m;
            if (m == geo.n) {
                unreadable(row);
                return found;
            }
            v.src = std::uint8_t(m);
        }
        const std::uint8_t* src = verify_page_gpu(w, geo, s, v.src);
        bool differs = false;
        for (std::uint32_t m = 0; m < geo.n; ++m) {
            if (m == v.src) continue;
            const bool read = (v.read >> m & 1u) != 0;
            if (read && (v.bad[0] >> m & 1u) != 0) {
                if (member_writable(g, m)) v.heal[0] |= 1u << m;
                continue;
            }
            if (read ? team_pages_equal(w, src, verify_page_gpu(w, geo, s, m))
                     : !(resync && member_writable(g, m)))
                continue;
            if (read) differs = true;
            if (mode != kVerifyStop) v.fix |= 1u << m;
        }
        if (v.heal[0] != 0) resynced(row);
        if (differs) report(row);
        return found;
    }
    if (geo.mode == kRaid10) {
        for (std::uint32_t j = 0; j < geo.n && !*stop; ++j) {
            if ((v.read >> j & 1u) == 0) continue;
            const std::uint32_t c = mirror_member(geo, j);
            const bool cmp = (v.cmp >> j & 1u) != 0;
            const bool from_copy = (v.dir >> j & 1u) != 0;
            const bool p_read = cmp || !from_copy, c_read = cmp || from_copy;
            const bool p_bad = p_read && (v.bad[0] >> j & 1u) != 0;
            const bool c_bad = c_read && (v.bad[1] >> c & 1u) != 0;
            if (p_bad || c_bad) {
                if ((p_bad || !p_read) && (c_bad || !c_read)) {
                    unreadable(row * geo.n + j);
                    continue;
                }
                // Both halves were read and one of them came: it is written over the other.
                const bool healed = p_bad ? member_writable(g, j) : member_writable(g, c);
                if (p_bad && healed) v.heal[0] |= 1u << j;
                if (c_bad && healed) v.heal[1] |= 1u << c;
                if (healed) resynced(row * geo.n + j);
                continue;
            }
            if (cmp && team_pages_equal(w, verify_page_gpu(w, geo, s, 2 * j),
                                        verify_page_gpu(w, geo, s, 2 * j + 1)))
                continue;
            const std::uint32_t target = from_copy ? j : c;
            if (mode != kVerifyStop && member_writable(g, target)) v.fix |= 1u << j;
            if (cmp) report(row * geo.n + j);
        }
        return found;
    }
    if (v.skip != 0) return 0;
    const RowView rv = row_view(w, g, row);
    const bool p_bad = (v.read & 1u) != 0 && (v.bad[0] >> rv.pm & 1u) != 0;
    const bool q_bad = (v.read & 2u) != 0 && (v.bad[0] >> rv.qm & 1u) != 0;
    const bool p_ok = (v.read & 1u) != 0 && !p_bad;
    const bool q_ok = (v.read & 2u) != 0 && !q_bad;
    // The data blocks to recover: the one of a member out (v.src) and those not read.
    int x = v.src == 0xFF ? -1 : int(v.src), y = -1;
    std::uint32_t lost = x >= 0 ? 1u : 0u;
    std::uint32_t bad_data = 0;  // members
    for (std::uint32_t j = 0; j < geo.k; ++j) {
        const std::uint32_t m = data_member(geo, row, j);
        if (int(j) == x || (v.bad[0] >> m & 1u) == 0) continue;
        bad_data |= 1u << m;
        if (lost == 0)
            x = int(j);
        else if (lost == 1)
            y = int(j);
        ++lost;
    }
    if (y >= 0 && y < x) {
        const int t = x;
        x = y;
        y = t;
    }
    // The parity of a row being resynchronised is no source for its data.
    if (bad_data != 0 && resync) return found;
    if (!(lost == 0 || (lost == 1 && (p_ok || q_ok)) || (lost == 2 && p_ok && q_ok))) {
        unreadable(row);
        return found;
    }
    const bool p_used = lost > 0 && p_ok;                   // P recovered data
    const bool q_used = lost == 2 || (lost == 1 && !p_ok);  // so did Q
    std::uint8_t* p_read = verify_page_gpu(w, geo, s, geo.k);
    std::uint8_t* q_read = verify_page_gpu(w, geo, s, geo.k + 1);
    std::uint8_t* p_new = verify_page_gpu(w, geo, s, geo.k + 2);
    std::uint8_t* q_new = verify_page_gpu(w, geo, s, geo.k + 3);
    team_lead_check_row(w, std::uint32_t(dg), s, lost > 0 ? x : -1, y,
                        (p_used ? 1u : 0u) | (q_used ? 2u : 0u));
    bool differs = false;
    if (p_ok && !p_used) {
        if (!team_pages_equal(w, p_read, p_new)) {
            differs = true;
            v.fix |= 1u;
        }
    } else if ((v.read & 1u) == 0 && resync && rv.p_write) {
        v.fix |= 1u;
    }
    if (geo.parity == 2) {
        if (q_ok && !q_used) {
            if (!team_pages_equal(w, q_read, q_new)) {
                differs = true;
                v.fix |= 2u;
            }
        } else if ((v.read & 2u) == 0 && resync && rv.q_write) {
            v.fix |= 2u;
        }
    }
    // Under auto-fix a row of whole RAID6 data whose P and Q both differ: one data block found
    // to explain both is recovered from P (P and Q computed again agree with the read ones)
    // and written alone; else P and Q are rewritten, which cannot tell damaged data.
    bool unlocated = false;
    if (mode == kVerifyFix && geo.parity == 2 && lost == 0 && (v.fix & 3u) == 3u) {
        const std::uint32_t z = team_lead_locate(w, std::uint32_t(dg), s);
        if (z != kNoLocatedBlock && member_writable(g, data_member(geo, row, z))) {
            team_lead_check_row(w, std::uint32_t(dg), s, int(z), -1, 1u);
            v.src = std::uint8_t(z);
            v.fix = kFixData;
        } else {
            unlocated = true;
        }
    }
    if (mode == kVerifyStop) v.fix = 0;
    for (std::uint32_t m = 0; m < geo.n; ++m)
        if ((bad_data >> m & 1u) != 0 && member_writable(g, m)) v.heal[0] |= 1u << m;
    if (p_bad && rv.p_write) v.heal[0] |= 1u << rv.pm;
    if (q_bad && rv.q_write) v.heal[0] |= 1u << rv.qm;
    if (v.heal[0] != 0) resynced(row);
    if (differs && unlocated)
        resynced(row);
    else if (differs)
        report(row);
    return found;
}

SIMT_DEV bool verify_row_writes(const VerifyRow& v) { return (v.fix | v.heal[0] | v.heal[1]) != 0; }

SIMT_DEV bool verify_plan_writes(WarpCtx& w, const GroupRun& g, std::uint64_t r0,
                                 std::uint32_t rows, const VerifyRow* vr) {
    const Geometry& geo = g.geo;
    for (std::uint32_t s = 0; s < rows; ++s) {
        const VerifyRow& v = vr[s];
        if (!verify_row_writes(v)) continue;
        const std::uint64_t row = r0 + s;
        const std::uint64_t sector = row_sector(row);
        if (geo.mode == kRaid1) {
            const std::uint32_t to = v.fix | v.heal[0];
            for (std::uint32_t m = 0; m < geo.n; ++m)
                if ((to >> m & 1u) != 0 && member_writable(g, m) &&
                    !step_add(w, m, kOpWrite, sector, verify_page(w, geo, s, v.src), 0, false))
                    return false;
        } else if (geo.mode == kRaid10) {
            for (std::uint32_t j = 0; j < geo.n; ++j) {
                const std::uint32_t c = mirror_member(geo, j);
                // A repair, or a half that could not be read, from the other half.
                const bool to_primary = ((v.fix >> j & 1u) != 0 && (v.dir >> j & 1u) != 0) ||
                                        (v.heal[0] >> j & 1u) != 0;
                const bool to_copy = ((v.fix >> j & 1u) != 0 && (v.dir >> j & 1u) == 0) ||
                                     (v.heal[1] >> c & 1u) != 0;
                if (to_primary &&
                    !step_add(w, j, kOpWrite, sector, verify_page(w, geo, s, 2 * j + 1), 0, false))
                    return false;
                if (to_copy && !step_add(w, c, kOpWrite, mirror_sector(geo, row),
                                         verify_page(w, geo, s, 2 * j), 1, false))
                    return false;
            }
        } else {
            const RowView rv = row_view(w, g, row);
            if ((v.fix & 1u) != 0 && rv.p_write &&
                !step_add(w, rv.pm, kOpWrite, sector, verify_page(w, geo, s, geo.k + 2), 0, false))
                return false;
            if ((v.fix & 2u) != 0 && rv.q_write &&
                !step_add(w, rv.qm, kOpWrite, sector, verify_page(w, geo, s, geo.k + 3), 0, false))
                return false;
            if ((v.fix & kFixData) != 0 &&
                !step_add(w, data_member(geo, row, v.src), kOpWrite, sector,
                          verify_page(w, geo, s, v.src), 0, false))
                return false;
            // Recovered data blocks, and P and Q as computed.
            for (std::uint32_t m = 0; m < geo.n; ++m) {
                if ((v.heal[0] >> m & 1u) == 0) continue;
                const std::uint32_t page = verify_page_of(geo, row, m, 0);
                if (!step_add(w, m, kOpWrite, sector,
                              verify_page(w, geo, s, page < geo.k ? page : page + 2), 0, false))
                    return false;
            }
        }
    }
    return true;
}

// Whether a write of this step to member m at `sector` did not complete.
SIMT_DEV bool verify_write_failed(const WarpCtx& w, std::uint32_t m, std::uint64_t sector) {
    for (std::uint32_t i = 0; i < w.ncmds; ++i) {
        const MemberCmd& c = w.cmds[i];
        if (c.member != m || c.opcode != kOpWrite || c.state == kCmdDone) continue;
        if (sector >= c.sector && sector < c.sector + std::uint64_t(c.pages) * kSectorsPerBlock)
            return true;
    }
    return false;
}

// Whether a write planned in `mask` for the row's sector did not complete.
SIMT_DEV bool verify_writes_failed(const WarpCtx& w, const Geometry& geo, std::uint32_t mask,
                                   std::uint64_t sector) {
    for (std::uint32_t m = 0; m < geo.n; ++m)
        if ((mask >> m & 1u) != 0 && verify_write_failed(w, m, sector)) return true;
    return false;
}

// After repair writes that did not all complete: the first held repair of this chunk whose
// writes did not land becomes a finding that was not fixed, and ends the batch.
SIMT_DEV void verify_failed_repairs(const WarpCtx& w, const GroupRun& g, std::uint64_t r0,
                                    const VerifyRow* vr, std::uint32_t held_before) {
    const Geometry& geo = g.geo;
    CcState& c = g_cc;
    for (std::uint32_t e = held_before; e < c.held_nr; ++e) {
        const std::uint64_t position = c.held[e] & ((1ull << 56) - 1);
        const std::uint64_t row = geo.mode == kRaid10 ? position / geo.n : position;
        const VerifyRow& v = vr[row - r0];
        const std::uint64_t sector = row_sector(row);
        bool failed = false;
        if (geo.mode == kRaid1) {
            failed = verify_writes_failed(w, geo, v.fix | v.heal[0], sector);
        } else if (geo.mode == kRaid10) {
            const std::uint32_t j = std::uint32_t(position % geo.n);
            const std::uint32_t m = mirror_member(geo, j);
            const bool fixed = (v.fix >> j & 1u) != 0;
            const bool dir = (v.dir >> j & 1u) != 0;
            failed = (((fixed && dir) || (v.heal[0] >> j & 1u) != 0) &&
                      verify_write_failed(w, j, sector)) ||
                     (((fixed && !dir) || (v.heal[1] >> m & 1u) != 0) &&
                      verify_write_failed(w, m, mirror_sector(geo, row)));
        } else {
            const RowView rv = row_view(w, g, row);
            failed = ((v.fix & 1u) != 0 && verify_write_failed(w, rv.pm, sector)) ||
                     ((v.fix & 2u) != 0 && verify_write_failed(w, rv.qm, sector)) ||
                     ((v.fix & kFixData) != 0 &&
                      verify_write_failed(w, data_member(geo, row, v.src), sector)) ||
                     verify_writes_failed(w, geo, v.heal[0], sector);
        }
        if (!failed) continue;
        c.held[e] = std::uint64_t(lumra::kCceFoundInconsistent) << 56 | position;
        c.held_nr = e + 1;
        return;
    }
}

// Verifies rows [r0, r0 + rows) under their row lock; findings are held for cc_publish. False
// when the pass cannot go on; *stop when the check ends with this chunk's findings; *later when
// the chunk needs repairs while the host has not taken the last batch: nothing was written and
// nothing is held, the chunk is verified again once the host has taken it.
SIMT_DEV bool verify_chunk(WarpCtx& w, GroupRun& g, std::int32_t dg, std::uint32_t mode,
                           std::uint32_t slot, std::uint64_t r0, std::uint32_t rows, Waiter& t,
                           bool* stop, bool* later) {
    if (!row_lock_acquire(slot, std::uint32_t(dg), r0, r0 + rows - 1, t)) return false;
    CcState& c = g_cc;
    VerifyRow* vr = c.rows;
    const std::uint32_t held_before = c.held_nr;
    bool ok = false;
    *later = false;
    w.excluded = 0;
    for (;;) {
        c.held_nr = held_before;
        *stop = false;
        step_reset(w);
        if (!verify_plan_reads(w, g, mode, r0, rows, vr)) break;
        std::uint16_t status = 0;
        StepOutcome o = verify_read(w, g, r0, rows, vr, t, &status);
        if (o == StepOutcome::kRetry) continue;
        if (o != StepOutcome::kOk) break;
        std::uint32_t checked = rows;
        bool writes = false;
        for (std::uint32_t s = 0; s < rows; ++s) {
            verify_compare(w, g, dg, mode, r0 + s, s, vr[s], stop);
            writes = writes || verify_row_writes(vr[s]);
            if (*stop) {
                checked = s + 1;
                break;
            }
        }
        if (!writes) {
            ok = true;
            break;
        }
        if (c.held_nr != held_before && !cc_list_free()) {
            c.held_nr = held_before;
            *stop = false;
            *later = true;
            ok = true;
            break;
        }
        step_reset(w);
        if (!verify_plan_writes(w, g, r0, checked, vr)) break;
        o = StepOutcome::kOk;
        if (w.ncmds > 0) o = step_judge(w, g, step_run(w, g, t), true, &status);
        if (o == StepOutcome::kOk) {
            ok = true;
            break;
        }
        if (o == StepOutcome::kAbort) break;
        if (mode == kVerifyResync) {
            if (o == StepOutcome::kRetry) continue;  // a member written was given up
            break;
        }
        // A repair that did not land is a finding that was not fixed, and ends the check.
        verify_failed_repairs(w, g, r0, vr, held_before);
        *stop = true;
        ok = true;
        break;
    }
    w.excluded = 0;
    row_lock_release(slot);
    return ok;
}

}  // namespace lumra::dev
