// Comparing a group's redundancy with its data, row chunk by row chunk: the consistency check
// (findings reported to the host, repaired under auto-fix) and RESYNC (differences rewritten
// silently, rows that already agree left alone).
//
// Per row: RAID1 compares every readable copy with the first ONLINE one; RAID10 compares the
// primary (first half of member j) with its copy (second half of member n-1-j), a pair with a
// member out is skipped by the check; RAID5/6 recompute P and Q from the data and compare them
// with the parity that can be read (RAID6 with one data block out: the block from P, then Q).
// Repairs rewrite the second copy or the parity, never the data.
//
// Findings go to cc_event_list as kind << 56 | position (group block for mirrors, stripe row
// for parity groups) in batches: a batch is appended only while the host's events-pending flag
// is clear and the list has room, then the flag is set; the host takes the list and clears the
// flag. A batch the run could not hand over before it stopped is held for the next run of the
// same check.
#pragma once

#include <cstdint>

#include "engine_state.h"
#include "gpu_queue.h"
#include "member_io.h"
#include "parity_engine.h"
#include "raid_io.h"
#include "raid_map.h"
#include "row_lock.h"
#include "simt.h"

namespace lumra::dev {

inline constexpr std::uint16_t kDgsOptimal = 2;
inline constexpr std::uint16_t kDgsPartiallyDegraded = 4;

// What a verification does with a difference.
inline constexpr std::uint32_t kVerifyStop = 1;    // report it and end the pass
inline constexpr std::uint32_t kVerifyFix = 2;     // rewrite the redundancy, report the repair
inline constexpr std::uint32_t kVerifyResync = 3;  // rewrite the redundancy, report nothing

inline constexpr std::uint32_t kCcHeldCapacity = kMaxPassRows * lumra::kMaxGroupMembers;

// What one row of a chunk reads and rewrites. RAID1: `src` the member compared against, `read`
// the members read, `fix` the members to rewrite. RAID10: bit j of `read` a pair whose source
// was read, of `dir` a pair copied from its second half, of `cmp` a pair read on both sides,
// of `fix` a pair whose target is rewritten. RAID5/6: `read` bit 0 P, bit 1 Q read; `fix` bit 0
// P, bit 1 Q rewritten; `src` the data index recovered from P (0xFF none); `skip` nothing to do.
struct VerifyRow {
    std::uint32_t read, cmp, dir, fix;
    std::uint8_t src, skip, pad[2];
};

// The check's side of the event list, kept across runs, and the rows of the chunk.
struct CcState {
    std::int32_t list_dg;  // group whose findings the list holds
    std::int32_t held_dg;  // group of the held findings
    std::uint32_t held_nr;
    std::uint32_t pad;
    std::uint64_t held[kCcHeldCapacity];
    VerifyRow rows[kMaxPassRows];
};

}  // namespace lumra::dev

SIMT_DEVVAR_EXTERN(lumra::dev::CcState, g_cc);

namespace lumra::dev {

// The policy byte of a slot as the check applies it: auto-fix, or stop-on-error for every
// other non-zero value.
SIMT_DEV std::uint32_t verify_mode_of(std::uint8_t policy) {
    return policy == lumra::kCcpAutoFix ? kVerifyFix : kVerifyStop;
}

SIMT_DEV bool check_allowed(const GroupRun& g, std::uint16_t state, std::uint8_t policy) {
    return policy != lumra::kCcpNone && g.geo.mode != kRaid0 &&
           (state == kDgsOptimal || state == kDgsPartiallyDegraded);
}

// Drops findings that belong to no check this run carries (the check was stopped or moved to
// another group): the list, its count and the flag, and what was held. Runs before anything is
// published, while the host names no group.
SIMT_DEV void cc_drop_stale(lumra::IPCPage* page) {
    CcState& c = g_cc;
    auto checked = [&](std::int32_t dg) {
        if (dg < 0 || dg >= lumra::kMaxDriveGroups) return false;
        const GroupRun& g = g_groups[dg];
        return g.launched != 0 && check_allowed(g, simt::ld_relaxed_sys(&page->active[dg].state),
                                                simt::ld_relaxed_sys(&page->active[dg].cc_policy));
    };
    const std::uint32_t nr = simt::ld_acquire_sys(&cc_event_nr);
    const bool listed = nr != 0 || simt::ld_acquire_sys(&page->cc_events_pending) != 0;
    if (listed && !checked(c.list_dg)) {
        const std::uint32_t n = nr < std::uint32_t(lumra::kCcEventCapacity)
                                    ? nr
                                    : std::uint32_t(lumra::kCcEventCapacity);
        for (std::uint32_t i = 0; i < n; ++i)
            simt::st_relaxed_sys(&cc_event_list[i], std::uint64_t(0));
        simt::st_relaxed_sys(&cc_event_nr, 0u);
        simt::fence_system();
        simt::st_release_sys(&page->cc_events_pending, std::uint16_t(0));
        simt::dprintf("DG%d: %u findings of an ended check dropped", c.list_dg, nr);
    }
    if (c.held_nr != 0 && !checked(c.held_dg)) c.held_nr = 0;
}

SIMT_DEV void cc_hold(std::int32_t dg, std::uint32_t kind, std::uint64_t position) {
    CcState& c = g_cc;
    if (c.held_nr != 0 && c.held_dg != dg) c.held_nr = 0;
    c.held_dg = dg;
    if (c.held_nr < kCcHeldCapacity)
        c.held[c.held_nr++] = std::uint64_t(kind) << 56 | (position & ((1ull << 56) - 1));
}

// Hands the held findings to the host; false when the run stops before the host has taken the
// previous batch (the findings stay held).
SIMT_DEV bool cc_publish(Waiter& t) {
    CcState& c = g_cc;
    if (c.held_nr == 0) return true;
    lumra::IPCPage* page = ipc;
    std::uint32_t nr = 0;
    for (;;) {
        if (simt::ld_acquire_sys(&page->cc_events_pending) == 0) {
            nr = simt::ld_acquire_sys(&cc_event_nr);
            if (nr <= std::uint32_t(lumra::kCcEventCapacity) - c.held_nr) break;
        }
        if (run_stopping()) return false;
        waiter_pause(t, 100000);
    }
    for (std::uint32_t i = 0; i < c.held_nr; ++i)
        simt::st_relaxed_sys(&cc_event_list[nr + i], c.held[i]);
    simt::fence_system();
    simt::st_release_sys(&cc_event_nr, nr + c.held_nr);
    c.list_dg = c.held_dg;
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

SIMT_DEV bool pages_equal(const std::uint8_t* a, const std::uint8_t* b) {
    const std::uint64_t* x = reinterpret_cast<const std::uint64_t*>(a);
    const std::uint64_t* y = reinterpret_cast<const std::uint64_t*>(b);
    for (std::uint32_t i = 0; i < kPageBytes / 8; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

SIMT_DEV bool verify_plan_reads(WarpCtx& w, const GroupRun& g, std::uint32_t mode, std::uint64_t r0,
                                std::uint32_t rows, VerifyRow* vr) {
    const Geometry& geo = g.geo;
    const bool resync = mode == kVerifyResync;
    for (std::uint32_t s = 0; s < rows; ++s) {
        VerifyRow& v = vr[s];
        v = VerifyRow{0, 0, 0, 0, 0xFF, 0, {0, 0}};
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

// Compares row s; returns the findings it adds (repairs are planned in v.fix).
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
    if (geo.mode == kRaid1) {
        const std::uint8_t* src = verify_page_gpu(w, geo, s, v.src);
        bool differs = false;
        for (std::uint32_t m = 0; m < geo.n; ++m) {
            if (m == v.src) continue;
            const bool read = (v.read >> m & 1u) != 0;
            if (read ? pages_equal(src, verify_page_gpu(w, geo, s, m))
                     : !(resync && member_writable(g, m)))
                continue;
            if (read) differs = true;
            if (mode != kVerifyStop) v.fix |= 1u << m;
        }
        if (differs) report(row);
        return found;
    }
    if (geo.mode == kRaid10) {
        for (std::uint32_t j = 0; j < geo.n && !*stop; ++j) {
            if ((v.read >> j & 1u) == 0) continue;
            const bool cmp = (v.cmp >> j & 1u) != 0;
            if (cmp && pages_equal(verify_page_gpu(w, geo, s, 2 * j),
                                   verify_page_gpu(w, geo, s, 2 * j + 1)))
                continue;
            const bool from_copy = (v.dir >> j & 1u) != 0;
            const std::uint32_t target = from_copy ? j : mirror_member(geo, j);
            if (mode != kVerifyStop && member_writable(g, target)) v.fix |= 1u << j;
            if (cmp) report(row * geo.n + j);
        }
        return found;
    }
    if (v.skip != 0) return 0;
    const std::uint8_t* data[lumra::kMaxGroupMembers];
    for (std::uint32_t j = 0; j < geo.k; ++j) data[j] = verify_page_gpu(w, geo, s, j);
    std::uint8_t* p_read = verify_page_gpu(w, geo, s, geo.k);
    std::uint8_t* q_read = verify_page_gpu(w, geo, s, geo.k + 1);
    std::uint8_t* p_new = verify_page_gpu(w, geo, s, geo.k + 2);
    std::uint8_t* q_new = verify_page_gpu(w, geo, s, geo.k + 3);
    if (v.src != 0xFF) {
        std::uint8_t* rec[lumra::kMaxGroupMembers];
        for (std::uint32_t j = 0; j < geo.k; ++j) rec[j] = verify_page_gpu(w, geo, s, j);
        const GfTables tables{glb_gf8log2_tbl, glb_gf8pow2_tbl};
        recover_data(tables, rec, geo.k, v.src, -1, p_read, nullptr, kPageBytes, Lanes{});
    }
    pq_generate(data, geo.k, p_new, geo.parity == 2 ? q_new : nullptr, kPageBytes, Lanes{});
    const RowView rv = row_view(w, g, row);
    bool differs = false;
    if ((v.read & 1u) != 0 && v.src == 0xFF && !pages_equal(p_read, p_new)) {
        differs = true;
        v.fix |= 1u;
    } else if ((v.read & 1u) == 0 && resync && rv.p_write) {
        v.fix |= 1u;
    }
    if (geo.parity == 2) {
        if ((v.read & 2u) != 0 && !pages_equal(q_read, q_new)) {
            differs = true;
            v.fix |= 2u;
        } else if ((v.read & 2u) == 0 && resync && rv.q_write) {
            v.fix |= 2u;
        }
    }
    if (mode == kVerifyStop) v.fix = 0;
    if (differs) report(row);
    return found;
}

SIMT_DEV bool verify_plan_writes(WarpCtx& w, const GroupRun& g, std::uint64_t r0,
                                 std::uint32_t rows, const VerifyRow* vr) {
    const Geometry& geo = g.geo;
    for (std::uint32_t s = 0; s < rows; ++s) {
        const VerifyRow& v = vr[s];
        if (v.fix == 0) continue;
        const std::uint64_t row = r0 + s;
        const std::uint64_t sector = row_sector(row);
        if (geo.mode == kRaid1) {
            for (std::uint32_t m = 0; m < geo.n; ++m)
                if ((v.fix >> m & 1u) != 0 && member_writable(g, m) &&
                    !step_add(w, m, kOpWrite, sector, verify_page(w, geo, s, v.src), 0, false))
                    return false;
        } else if (geo.mode == kRaid10) {
            for (std::uint32_t j = 0; j < geo.n; ++j) {
                if ((v.fix >> j & 1u) == 0) continue;
                const bool ok =
                    (v.dir >> j & 1u) != 0
                        ? step_add(w, j, kOpWrite, sector, verify_page(w, geo, s, 2 * j + 1), 0,
                                   false)
                        : step_add(w, mirror_member(geo, j), kOpWrite, mirror_sector(geo, row),
                                   verify_page(w, geo, s, 2 * j), 1, false);
                if (!ok) return false;
            }
        } else {
            const RowView rv = row_view(w, g, row);
            if ((v.fix & 1u) != 0 && rv.p_write &&
                !step_add(w, rv.pm, kOpWrite, sector, verify_page(w, geo, s, geo.k + 2), 0, false))
                return false;
            if ((v.fix & 2u) != 0 && rv.q_write &&
                !step_add(w, rv.qm, kOpWrite, sector, verify_page(w, geo, s, geo.k + 3), 0, false))
                return false;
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
            for (std::uint32_t m = 0; m < geo.n && !failed; ++m)
                failed = (v.fix >> m & 1u) != 0 && verify_write_failed(w, m, sector);
        } else if (geo.mode == kRaid10) {
            const std::uint32_t j = std::uint32_t(position % geo.n);
            failed = (v.dir >> j & 1u) != 0
                         ? verify_write_failed(w, j, sector)
                         : verify_write_failed(w, mirror_member(geo, j), mirror_sector(geo, row));
        } else {
            const RowView rv = row_view(w, g, row);
            failed = ((v.fix & 1u) != 0 && verify_write_failed(w, rv.pm, sector)) ||
                     ((v.fix & 2u) != 0 && verify_write_failed(w, rv.qm, sector));
        }
        if (!failed) continue;
        c.held[e] = std::uint64_t(lumra::kCceFoundInconsistent) << 56 | position;
        c.held_nr = e + 1;
        return;
    }
}

// Verifies rows [r0, r0 + rows) under their row lock; findings are held for cc_publish. False
// when the pass cannot go on; *stop when the check ends with this chunk's findings.
SIMT_DEV bool verify_chunk(WarpCtx& w, GroupRun& g, std::int32_t dg, std::uint32_t mode,
                           std::uint32_t slot, std::uint64_t r0, std::uint32_t rows, Waiter& t,
                           bool* stop) {
    if (!row_lock_acquire(slot, std::uint32_t(dg), r0, r0 + rows - 1, t)) return false;
    CcState& c = g_cc;
    VerifyRow* vr = c.rows;
    const std::uint32_t held_before = c.held_nr;
    bool ok = false;
    w.excluded = 0;
    for (;;) {
        c.held_nr = held_before;
        *stop = false;
        step_reset(w);
        if (!verify_plan_reads(w, g, mode, r0, rows, vr)) break;
        std::uint16_t status = 0;
        StepOutcome o = StepOutcome::kOk;
        if (w.ncmds > 0) o = step_judge(w, g, step_run(w, g, t), false, &status);
        if (o == StepOutcome::kRetry) continue;
        if (o != StepOutcome::kOk) break;
        std::uint32_t checked = rows;
        for (std::uint32_t s = 0; s < rows; ++s) {
            verify_compare(w, g, dg, mode, r0 + s, s, vr[s], stop);
            if (*stop) {
                checked = s + 1;
                break;
            }
        }
        if (mode == kVerifyStop) {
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
