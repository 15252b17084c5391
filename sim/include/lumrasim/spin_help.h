// Work for the threads that spin: a thread that watches for an answer on its core (a
// submitter, an idle GPU block) takes on, meanwhile, work another thread offered instead of
// doing it itself. A drive model offers the large read of a doorbell rung on a GPU block's
// thread, which would otherwise read the members one after the other on that thread, where
// drives serve their commands side by side. Nothing is handed off when nobody spins: the
// offering thread then does the work itself, as before, and no thread is woken for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumrasim/spin_wait.h"

namespace lumra::sim::spin {

// A piece of work: run(owner, arg). Running one twice, or once more after its owner did the
// same itself, must be harmless (a doorbell looked at again finds nothing new).
struct HelpJob {
    void (*run)(void* owner, uint32_t arg) = nullptr;
    void* owner = nullptr;
    uint32_t arg = 0;
};

// Queues `job` for a thread that spins now; false when none does (or the queue is full): the
// caller then does the work itself. A job queued is done by a spinner, at the latest by the
// last one to stop spinning.
bool offer_help(const HelpJob& job);

// Before `owner` goes: its jobs not begun are dropped, and those being done end first.
void withdraw_help(void* owner);

// Jobs done by spinners since process start, and jobs waiting now (tests and benchmarks).
uint64_t helped_jobs();
std::size_t queued_help_jobs();

namespace detail {
void enter_helping();
// Leaves; does the jobs still queued when the last spinner leaves.
void leave_helping();
// Does one queued job if there is one (not within a job); true if it did.
bool help_once();
bool help_queued();
}  // namespace detail

// spin_until that does the jobs offered meanwhile. `changed` is looked at again after each.
template <class Changed>
bool spin_until_helping(Changed&& changed, uint64_t until_ns) {
    detail::enter_helping();
    const bool seen = spin_until(
        [&] {
            if (changed()) return true;
            if (detail::help_queued()) detail::help_once();
            return false;
        },
        until_ns);
    detail::leave_helping();
    return seen;
}

}  // namespace lumra::sim::spin
