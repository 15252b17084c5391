// Row locks of the drive groups: an I/O warp holds one range of rows of one group while it
// serves a command that needs the rows consistent (mirror and parity writes, reconstructing
// reads). Ranges are granted in ticket order (a bakery over the warps' slots): a warp waits
// only for overlapping ranges with an earlier ticket, and a holder never waits for another
// warp, so there is no deadlock.
#pragma once

#include <cstdint>

#include "engine_state.h"
#include "member_io.h"
#include "simt.h"

namespace lumra::dev {

// The bakery's words (device scope: only warps of the engine's grids take row locks).
// - g_run.lock_ticket: every taker draws its ticket from it (a read-modify-write; relaxed, as
//   the fences around it order what matters).
// - slot j's choosing, dg, lo, hi, ticket: written by warp j alone, read by every other taker.
//   choosing is 1 from before the draw until the ticket is stored; a ticket of 0 is a free
//   slot.
// Taking: choosing = 1, then a seq_cst fence, then the draw, the range and the ticket (release:
// whoever acquires the ticket sees the range), choosing = 0 (release), and a seq_cst fence
// before the other slots are read (acquire).
// Why it excludes: of two takers A and B with overlapping ranges, say A drew first. A's fence
// after raising choosing and B's fence after its draw are ordered in the one order of seq_cst
// operations; B's fence cannot come first, as A's draw would then come after B's. So B's
// reads of A's slot, which follow B's fence, see choosing = 1 (B waits for it to fall) or the
// choosing = 0 stored after A's ticket, and then (acquire) A's ticket: B waits for A. A in turn
// finds B's ticket 0 or later than its own and goes on. Without the first fence the store of
// choosing may be seen after the draw: B could find A's slot free while A holds its ticket, and
// both would enter.
// Leaving: ticket = 0 (release), so that the next holder, which acquires that store, finds
// every store of the critical section done.

SIMT_DEV void row_lock_release(std::uint32_t warp) {
    simt::store<simt::release, simt::device>(&g_row_locks[warp].ticket, 0ull);
}

// Whether ticket `a` was drawn before ticket `b`. The counter is 64 bits wide, so it does not
// come round in any run; the difference keeps the order right even if it did, as long as the
// tickets held at one time lie within 2^63 of each other.
SIMT_DEV bool row_ticket_before(unsigned long long a, unsigned long long b) {
    return static_cast<long long>(a - b) < 0;
}

// False when the engine stops on an assertion while waiting.
SIMT_DEV bool row_lock_acquire(std::uint32_t warp, std::uint32_t dg, std::uint64_t lo,
                               std::uint64_t hi, Waiter& t) {
    using simt::device;
    RowLockSlot& me = g_row_locks[warp];
    simt::store<simt::relaxed, device>(&me.choosing, 1u);
    simt::fence<simt::seq_cst, device>();  // choosing is seen raised by whoever draws later
    simt::store<simt::relaxed, device>(&me.dg, dg);
    simt::store<simt::relaxed, device>(&me.lo, lo);
    simt::store<simt::relaxed, device>(&me.hi, hi);
    unsigned long long ticket = 0;
    while (ticket == 0)  // 0 is "free"
        ticket = simt::atomic_add<simt::relaxed, device>(&g_run.lock_ticket, 1ull) + 1;
    simt::store<simt::release, device>(&me.ticket, ticket);
    simt::store<simt::release, device>(&me.choosing, 0u);
    simt::fence<simt::seq_cst, device>();  // the draw comes before the reads of other slots
    // The I/O warps' slots and the background pass's.
    const std::uint32_t warps = g_run.io_warps;
    for (std::uint32_t i = 0; i <= warps; ++i) {
        const std::uint32_t j = i == warps ? kPassWarp : i;
        if (j == warp) continue;
        RowLockSlot& other = g_row_locks[j];
        while (simt::load<simt::acquire, device>(&other.choosing) != 0) {
            if (simt::asserted()) return false;
            waiter_pause(t);
        }
        for (bool waited = false;; waited = true) {
            const unsigned long long theirs = simt::load<simt::acquire, device>(&other.ticket);
            if (theirs == 0 || !row_ticket_before(theirs, ticket)) break;
            const bool overlap = simt::load<simt::relaxed, device>(&other.dg) == dg &&
                                 simt::load<simt::relaxed, device>(&other.lo) <= hi &&
                                 lo <= simt::load<simt::relaxed, device>(&other.hi);
            if (!overlap) break;
            if (!waited) simt::atomic_add<simt::relaxed, device>(&g_run.lock_waits, 1u);
            if (simt::asserted()) return false;
            waiter_pause(t);
        }
    }
    return true;
}

}  // namespace lumra::dev
