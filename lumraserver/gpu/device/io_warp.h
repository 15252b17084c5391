// The I/O warps of the primary grid: each serves the group queues it owns, one command at a
// time, on its own queue id of every member; and the coordinator of the secondary grid, which
// lets the host stop idle kernels and keeps the members given up reported. Every queue is served
// by one warp in each block, so that the pieces of a large request and the requests of one CPU
// run side by side.
#pragma once

#include <cstdint>

#include "dgq_proto.h"
#include "engine_state.h"
#include "flush_dma.h"
#include "inflight_pools.h"
#include "member_io.h"
#include "member_queue.h"
#include "nvme_fmt.h"
#include "raid_io.h"
#include "row_lock.h"
#include "simt.h"

namespace lumra::dev {

// Loads the command's data pages (group block i of the command lies in page i).
SIMT_DEV std::uint16_t load_cmd_pages(WarpCtx& w, const Sqe& s, std::uint32_t n) {
    const std::uint64_t prp1 = sqe_prp1(s), prp2 = sqe_prp2(s);
    if ((prp1 & (kPageBytes - 1)) != 0 || prp1 == 0) return kStatusInvalidField;
    w.cmd_pages[0] = prp1;
    if (n == 2) w.cmd_pages[1] = prp2;
    if (n > 2) {
        if ((prp2 & 7) != 0 || (prp2 & (kPageBytes - 1)) + std::uint64_t(n - 1) * 8 > kPageBytes)
            return kStatusInvalidField;
        const std::uint64_t* list =
            reinterpret_cast<const std::uint64_t*>(gpu_addr_of(prp2, (n - 1) * 8));
        if (list == nullptr) return kStatusDataTransferError;
        for (std::uint32_t i = 1; i < n; ++i) w.cmd_pages[i] = simt::ld_relaxed_sys(&list[i - 1]);
    }
    for (std::uint32_t i = 1; i < n; ++i)
        if ((w.cmd_pages[i] & (kPageBytes - 1)) != 0 || w.cmd_pages[i] == 0)
            return kStatusInvalidField;
    return kStatusSuccess;
}

// Serves one group command to its end; returns its completion status.
SIMT_DEV std::uint16_t serve_command(WarpCtx& w, std::uint32_t gw, std::uint32_t dg, const Sqe& s,
                                     Waiter& t) {
    GroupRun& g = g_groups[dg];
    const Geometry& geo = g.geo;
    const std::uint8_t op = sqe_opcode(s);
    if (op == kOpFlush) return serve_flush(w, g, t);
    if (op == kOpDatasetManagement) return serve_dsm(w, g, s, t);
    if (op != kOpRead && op != kOpWrite && op != kOpWriteZeroes) return kStatusInvalidOpcode;
    const std::uint64_t slba = sqe_slba(s);
    const std::uint32_t n = sqe_blocks(s);
    if (slba >= geo.usable_blocks || n > geo.usable_blocks - slba) return kStatusLbaOutOfRange;
    const bool write = op != kOpRead;
    if (write && (g.read_only != 0 || g.zero_init != 0)) return kStatusWriteProtected;
    if (n > kGroupMaxBlocks) return kStatusInvalidField;
    if (op == kOpWriteZeroes) {
        for (std::uint32_t i = 0; i < n; ++i) w.cmd_pages[i] = g_run.zero_phys;
    } else {
        const std::uint16_t st = load_cmd_pages(w, s, n);
        if (st != kStatusSuccess) return st;
    }
    const bool parity = geo.mode == kRaid5 || geo.mode == kRaid6;
    const bool degraded =
        group_present(g) != (geo.n == 32 ? ~0u : (1u << geo.n) - 1) || g.rebuilding != 0;
    const bool lock = geo.mode != kRaid0 && (write || (parity && degraded));
    if (lock) {
        const std::uint64_t per_row = geo.mode == kRaid1 ? 1 : geo.k;
        if (!row_lock_acquire(gw, dg, slba / per_row, (slba + n - 1) / per_row, t))
            return kStatusAborted;
    }
    w.excluded = 0;
    w.rescue_reads = 0;
    const bool fua = sqe_fua(s);
    const bool zeroes = op == kOpWriteZeroes;
    const std::uint16_t status = parity ? serve_parity(w, g, write, zeroes, slba, n, fua, t)
                                        : serve_plain(w, g, write, zeroes, slba, n, fua, t);
    if (lock) row_lock_release(gw);
    w.excluded = 0;
    w.rescue_reads = 0;
    return status;
}

// A group queue between the driver and the warps that serve it (one warp in each block).
// - tail_db: the driver's SQ tail, stored (release) after the SQEs it announces; read with
//   acquire, so that the SQEs read after it are the driver's.
// - head_db: the driver's CQ head, stored after it consumed the CQEs below it; read with
//   acquire, so that no CQE stored after it lands in a slot the driver still reads.
// - lock: 0 or 1, taken by a compare-and-swap with acquire and left by a release store (device
//   scope: only the engine's warps take it). Every field below is read and written by its
//   holder alone, so the release of one holder and the acquire of the next order them.
// - head: written by the holder (an atomic store: the serving loop and the coordinator read it
//   without the lock, only to learn that something may wait; the fetch itself looks again
//   under the lock). Stored with release after the fetching warp counted itself in
//   g_run.busy_warps: the coordinator, which acquires head before it reads busy_warps, sees a
//   fetched command busy if it no longer sees it waiting.
// - tail_seen, cq_tail, cq_head_seen, phase, inflight: the holder's alone.
// - the CQE: three words stored relaxed, then its last word (the phase) through the doorbell
//   path (flush, then the store): the driver, which acquires the last word, finds the entry
//   whole.
// Without the lock's acquire a warp of another multiprocessor may read a head or cq_tail that
// the last holder already moved: one SQE fetched twice, or a CQE written over an unread one.
SIMT_DEV bool group_queue_try_lock(GroupQueueRun& q) {
    return simt::atomic_cas<simt::acquire, simt::device>(&q.lock, 0u, 1u) == 0u;
}
SIMT_DEV void group_queue_unlock(GroupQueueRun& q) {
    simt::store<simt::release, simt::device>(&q.lock, 0u);
}

// Takes the next SQE of the queue if one waits and the CQ keeps a slot for its completion.
SIMT_DEV bool group_queue_fetch(GroupQueueRun& q, Sqe* s) {
    if (!group_queue_try_lock(q)) return false;  // another warp fetches: it sees the same SQE
    bool taken = false;
    const std::uint32_t tail = simt::ld_acquire_sys(q.tail_db);
    const std::uint32_t head = simt::load<simt::relaxed, simt::device>(&q.head);
    if (tail < kGroupQueueEntries && tail != head) {
        simt::guarded_store(&q.tail_seen, tail);
        const std::uint32_t cq_head_seen = simt::ld_acquire_sys(q.head_db);
        simt::guarded_store(&q.cq_head_seen, cq_head_seen);
        const std::uint32_t inflight = simt::guarded_load(&q.inflight);
        // Entries the driver has not consumed yet plus the answers still to come.
        const std::uint32_t used =
            (simt::guarded_load(&q.cq_tail) + kGroupQueueEntries - cq_head_seen) %
                kGroupQueueEntries +
            inflight;
        if (used + 1 < kGroupQueueEntries) {
            const std::uint32_t* src = q.sq + 16 * head;
            for (int d = 0; d < 16; ++d) s->dw[d] = simt::ld_relaxed_sys(&src[d]);
            simt::guarded_store(&q.inflight, inflight + 1);
            simt::store<simt::release, simt::device>(&q.head, ring_next(head, kGroupQueueEntries));
            taken = true;
        }
    }
    group_queue_unlock(q);
    return taken;
}

// Posts one CQE; the caller holds the queue's lock.
SIMT_DEV void post_group_completion(GroupQueueRun& q, std::uint16_t cid, std::uint16_t qid,
                                    std::uint16_t status) {
    const std::uint32_t cq_tail = simt::guarded_load(&q.cq_tail);
    const std::uint32_t phase = simt::guarded_load(&q.phase);
    const std::uint16_t head = std::uint16_t(simt::load<simt::relaxed, simt::device>(&q.head));
    const Cqe c = make_cqe(cid, qid, head, phase, status);
    std::uint32_t* e = q.cq + 4 * cq_tail;
    simt::st_relaxed_sys(&e[0], c.dw[0]);
    simt::st_relaxed_sys(&e[1], c.dw[1]);
    simt::st_relaxed_sys(&e[2], c.dw[2]);
    ring_doorbell(&e[3], c.dw[3]);  // announced: the driver's poller wakes at once
    const std::uint32_t next = ring_next(cq_tail, kGroupQueueEntries);
    simt::guarded_store(&q.cq_tail, next);
    if (next == 0) simt::guarded_store(&q.phase, phase ^ 1u);
}

SIMT_DEV void io_warp_load(WarpCtx& w, std::uint32_t gw) {
    const std::uint32_t qid = 1 + gw;
    load_member_queues(w, qid);
    w.nowned = 0;
    const std::uint32_t cpu_nr = g_run.cpu_nr, warps = g_run.io_warps;
    // Every queue is served by one warp of each block that has I/O warps (warp gw lies in block
    // gw / 10): the pieces of a large request, which all come on their CPU's queue, run side by
    // side on every block. Within a block, queue ordinal o goes to its I/O warp o mod (the
    // block's I/O warps).
    const std::uint32_t first = gw / kIoWarpsPerBlock * kIoWarpsPerBlock;
    const std::uint32_t in_block =
        warps - first < kIoWarpsPerBlock ? warps - first : kIoWarpsPerBlock;
    std::uint32_t ordinal = 0;
    for (std::uint32_t dg = 0; dg < lumra::kMaxDriveGroups; ++dg) {
        if (!g_groups[dg].launched) continue;
        for (std::uint32_t q = 1; q <= cpu_nr; ++q, ++ordinal) {
            const bool mine = ordinal % in_block == gw - first;
            if (mine && g_gq[dg * lumra::kGroupQueues + q - 1].valid)
                w.owned[w.nowned++] = std::uint16_t(dg * lumra::kGroupQueues + q - 1);
        }
    }
}

SIMT_DEV void io_warp_store(WarpCtx& w, std::uint32_t gw) {
    const std::uint32_t qid = 1 + gw;
    store_member_queues(w, qid);
    for (std::uint32_t i = 0; i < w.nowned; ++i) {
        const std::uint32_t idx = w.owned[i];
        GroupQueueRun& q = g_gq[idx];
        // Under the lock: the last of the queue's warps to stop writes the latest positions.
        while (!group_queue_try_lock(q)) simt::pause(200);
        lumra::NVMeQueuePair& e = nvme_qps[lumra::kFirstGroupQueuePair + idx];
        e.sq_pos[0] = simt::load<simt::relaxed, simt::device>(&q.head);
        e.sq_pos[1] = simt::guarded_load(&q.tail_seen);
        e.cq_pos[0] = simt::guarded_load(&q.cq_tail);
        e.cq_pos[1] = simt::guarded_load(&q.cq_head_seen);
        e.cq_phase = std::uint8_t(simt::guarded_load(&q.phase));
        group_queue_unlock(q);
    }
}

// The loop of I/O warp gw (global index) until the run stops. Commands already fetched are
// finished first; commands still in the group SQs wait there for the next run.
SIMT_DEV void io_warp_main(std::uint32_t gw, Waiter& t) {
    WarpCtx& w = g_warps[gw];
    io_warp_load(w, gw);
    while (!run_stopping()) {
        bool any = false;
        for (std::uint32_t i = 0; i < w.nowned; ++i) {
            const std::uint32_t idx = w.owned[i];
            GroupQueueRun& q = g_gq[idx];
            const std::uint32_t tail = simt::ld_acquire_sys(q.tail_db);
            if (tail >= kGroupQueueEntries ||
                tail == simt::load<simt::relaxed, simt::device>(&q.head))
                continue;
            Sqe& s = w.sqe;
            // Counted busy before the SQE leaves the queue, so that the coordinator never
            // sees the command neither waiting nor served.
            simt::atomic_add<simt::relaxed, simt::device>(&g_run.busy_warps, 1u);
            if (!group_queue_fetch(q, &s)) {
                simt::atomic_sub<simt::relaxed, simt::device>(&g_run.busy_warps, 1u);
                continue;
            }
            simt::st_release_sys(&g_run.last_activity_ns, simt::globaltimer_ns());
            const std::uint32_t dg = idx / lumra::kGroupQueues;
            rcmd_take(w, kRaidCmdGroup, sqe_opcode(s), dg, idx % lumra::kGroupQueues + 1,
                      sqe_cid(s), sqe_slba(s), sqe_blocks(s), sqe_fua(s));
            const std::uint16_t status = serve_command(w, gw, dg, s, t);
            if (simt::asserted()) return;  // frozen as it is for the dump
            rcmd_free(w);
            while (!group_queue_try_lock(q)) waiter_pause(t, 200);
            post_group_completion(q, sqe_cid(s), std::uint16_t(idx % lumra::kGroupQueues + 1),
                                  status);
            simt::guarded_store(&q.inflight, simt::guarded_load(&q.inflight) - 1);
            group_queue_unlock(q);
            simt::st_release_sys(&g_run.last_activity_ns, simt::globaltimer_ns());
            simt::atomic_sub<simt::relaxed, simt::device>(&g_run.busy_warps, 1u);
            any = true;
            waiter_tick(t);
        }
        if (!any) waiter_pause(t, 20000);
    }
    if (simt::asserted()) return;
    io_warp_store(w, gw);
}

// Something waits in a group SQ.
SIMT_DEV bool group_work_waiting() {
    for (std::uint32_t idx = 0; idx < lumra::kMaxDriveGroups * lumra::kGroupQueues; ++idx) {
        GroupQueueRun& q = g_gq[idx];
        if (!q.valid) continue;
        const std::uint32_t tail = simt::ld_acquire_sys(q.tail_db);
        if (tail < kGroupQueueEntries && tail != simt::load<simt::acquire, simt::device>(&q.head))
            return true;
    }
    return false;
}

// The coordinator: raises the stop flag for everyone on a version change; after 2 s without
// group work it clears work_pending (and sets it again if a command slipped in meanwhile), so
// that the host may stop idle kernels, and does so again after every later stretch of work;
// stores FAILED/MISSING again for given-up members whose word the host overwrote with an
// active state before it acted on it.
//
// The group queues and the activity stamp are looked at only when 2 s may have passed since the
// last activity seen, not on every turn: the turn of a warp that scans every queue's tail and
// head costs memory traffic on every command the I/O warps serve (and on the stand-in a wake-up
// of the coordinator's block for each of their stores). Once idle is reported, the
// driver's store of work_pending (it stores 1 after every posting) tells that work came again.
SIMT_DEV void coordinator_main(Waiter& t) {
    lumra::IPCPage* page = ipc;
    bool idle_reported = false;
    std::uint64_t look_at = 0;  // %globaltimer when the idle rule is looked at next
    while (!simt::asserted()) {
        if (run_version_changed()) {
            simt::st_release_sys(&g_run.stop, 1u);
            break;
        }
        const std::uint64_t now = simt::globaltimer_ns();
        if (idle_reported) {
            if (simt::ld_acquire_sys(&page->work_pending) != 0) {
                idle_reported = false;
                look_at = now + kIdleAfterNs;
            }
        } else if (now >= look_at) {
            // The queues first: a command that left its queue since was counted busy before.
            const bool work = group_work_waiting() ||
                              simt::load<simt::acquire, simt::device>(&g_run.busy_warps) != 0;
            // A command that ended after `now` was read leaves a stamp later than it: that is
            // activity, not 2 s of idleness (the difference would wrap).
            const std::uint64_t last = simt::ld_acquire_sys(&g_run.last_activity_ns);
            if (work) {
                look_at = now + kIdleAfterNs;
            } else if (now < last || now - last < kIdleAfterNs) {
                look_at = (now < last ? now : last) + kIdleAfterNs;
            } else {
                simt::st_release_sys(&page->work_pending, std::uint64_t(0));
                simt::fence_system();
                if (group_work_waiting())
                    simt::st_release_sys(&page->work_pending, std::uint64_t(1));
                idle_reported = true;
            }
        }
        for (std::uint32_t inst = 0; inst < lumra::kDriveSlots; ++inst) {
            const std::uint32_t reported = simt::ld_acquire_sys(&g_run.given_up[inst]);
            if (reported == 0) continue;
            const std::uint32_t now_state = simt::ld_acquire_sys(&page->pd_state[inst]);
            if (now_state == kPdOnline || now_state == kPdRebuild)
                simt::st_release_sys(&page->pd_state[inst], reported);
        }
        waiter_pause(t, 200000);
    }
}

}  // namespace lumra::dev
