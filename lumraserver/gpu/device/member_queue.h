// A member drive's NVMe queue pair as one I/O warp drives it: SQEs written through the SQ's
// GPU address, a system fence, then the tail doorbell; completions found by their phase tag,
// the head doorbell after each batch. Positions come from and go back to the queue's entry in
// nvme_qps, so that they survive a relaunch (a re-created entry arrives with 0 and phase 1).
#pragma once

#include <cstdint>

#include "dgq_proto.h"
#include "engine_state.h"
#include "flush_dma.h"
#include "ipc_layout.h"
#include "nvme_fmt.h"
#include "simt.h"

SIMT_DEVVAR_EXTERN(lumra::NVMeQueuePair[lumra::kQueuePairCount], nvme_qps);

namespace lumra::dev {

// A member queue pair is driven by one warp alone (its own queue id on every member), so the
// only other agent is the drive's controller, which reads and writes by DMA:
// - SQEs: stored relaxed by the warp, then the tail doorbell through the DMA flush (a system
//   release fence and the register store): the controller fetches only whole SQEs.
// - CQEs: written by the controller, the phase tag in their last word; the warp loads that word
//   with acquire at system scope and only then the other words and the data the command
//   moved, so that none of them is read from before the controller's write.
// - the head doorbell: stored through the DMA flush after the warp is done with the CQEs below
//   it; the controller reuses no slot before it.
// - sq_tail, sq_head, cq_head, phase, dirty_cq: the warp's own; they pass through nvme_qps
//   only between runs (the launch orders them).

SIMT_DEV bool qp_is_set_up(const lumra::NVMeQueuePair& e) {
    return e.sq_gpu != ~0ull && e.cq_gpu != ~0ull && e.sq_gpu != 0 && e.cq_gpu != 0 &&
           e.sq_db_gpu != ~0ull && e.sq_db_gpu != 0;
}

SIMT_DEV void member_queue_load(MemberQueue& q, const lumra::NVMeQueuePair& e,
                                std::uint32_t depth) {
    q.valid = qp_is_set_up(e) ? 1u : 0u;
    if (!q.valid) return;
    q.sq = reinterpret_cast<std::uint32_t*>(e.sq_gpu);
    q.cq = reinterpret_cast<std::uint32_t*>(e.cq_gpu);
    q.sq_db = reinterpret_cast<std::uint32_t*>(e.sq_db_gpu);
    q.cq_db = reinterpret_cast<std::uint32_t*>(e.cq_db_gpu);
    q.depth = depth;
    q.sq_tail = e.sq_pos[0] % depth;
    q.sq_head = e.sq_pos[1] % depth;
    q.cq_head = e.cq_pos[0] % depth;
    q.phase = e.cq_phase & 1u;
    q.dirty_cq = 0;
}

SIMT_DEV void member_queue_store(const MemberQueue& q, lumra::NVMeQueuePair& e) {
    if (!q.valid) return;
    e.sq_pos[0] = q.sq_tail;
    e.sq_pos[1] = q.sq_head;
    e.cq_pos[0] = q.cq_head;
    e.cq_phase = std::uint8_t(q.phase);
}

SIMT_DEV bool member_queue_has_room(const MemberQueue& q) {
    return ring_room(q.sq_tail, q.sq_head, q.depth) > 0;
}

SIMT_DEV void member_queue_submit(MemberQueue& q, const Sqe& s) {
    std::uint32_t* slot = q.sq + 16 * q.sq_tail;
    for (int i = 0; i < 16; ++i) simt::st_relaxed_sys(&slot[i], s.dw[i]);
    q.sq_tail = ring_next(q.sq_tail, q.depth);
    ring_doorbell(q.sq_db, q.sq_tail);
}

// The next completion, if its phase tag says it is new; consumes it.
SIMT_DEV bool member_queue_poll(MemberQueue& q, Cqe* out) {
    const std::uint32_t* e = q.cq + 4 * q.cq_head;
    const std::uint32_t dw3 = simt::ld_acquire_sys(&e[3]);
    if (((dw3 >> 16) & 1u) != q.phase) return false;
    out->dw[0] = simt::ld_relaxed_sys(&e[0]);
    out->dw[1] = simt::ld_relaxed_sys(&e[1]);
    out->dw[2] = simt::ld_relaxed_sys(&e[2]);
    out->dw[3] = dw3;
    q.sq_head = cqe_sqhd(*out) % q.depth;
    q.cq_head = ring_next(q.cq_head, q.depth);
    if (q.cq_head == 0) q.phase ^= 1u;
    q.dirty_cq = 1;
    return true;
}

SIMT_DEV void member_queue_ring_head(MemberQueue& q) {
    if (!q.dirty_cq) return;
    q.dirty_cq = 0;
    ring_doorbell(q.cq_db, q.cq_head);
}

}  // namespace lumra::dev
