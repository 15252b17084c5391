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

SIMT_DEV void row_lock_release(std::uint32_t warp) {
    simt::st_release_sys(&g_row_locks[warp].ticket, 0ull);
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
    RowLockSlot& me = g_row_locks[warp];
    simt::st_release_sys(&me.choosing, 1u);
    simt::st_relaxed_sys(&me.dg, dg);
    simt::st_relaxed_sys(&me.lo, lo);
    simt::st_relaxed_sys(&me.hi, hi);
    unsigned long long ticket = 0;
    while (ticket == 0) ticket = simt::atomic_add(&g_run.lock_ticket, 1ull) + 1;  // 0 is "free"
    simt::st_release_sys(&me.ticket, ticket);
    simt::st_release_sys(&me.choosing, 0u);
    simt::fence_device();
    // The I/O warps' slots and the background pass's.
    const std::uint32_t warps = g_run.io_warps;
    for (std::uint32_t i = 0; i <= warps; ++i) {
        const std::uint32_t j = i == warps ? kPassWarp : i;
        if (j == warp) continue;
        RowLockSlot& other = g_row_locks[j];
        while (simt::ld_acquire_sys(&other.choosing) != 0) {
            if (simt::asserted()) return false;
            waiter_pause(t);
        }
        for (bool waited = false;; waited = true) {
            const unsigned long long theirs = simt::ld_acquire_sys(&other.ticket);
            if (theirs == 0 || !row_ticket_before(theirs, ticket)) break;
            const bool overlap = simt::ld_relaxed_sys(&other.dg) == dg &&
                                 simt::ld_relaxed_sys(&other.lo) <= hi &&
                                 lo <= simt::ld_relaxed_sys(&other.hi);
            if (!overlap) break;
            if (!waited) simt::atomic_add(&g_run.lock_waits, 1u);
            if (simt::asserted()) return false;
            waiter_pause(t);
        }
    }
    return true;
}

}  // namespace lumra::dev
