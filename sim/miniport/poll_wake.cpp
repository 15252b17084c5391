/*
 * Lets a polling thread sleep between passes with a timeout that doubles while nothing happens,
 * and ends the sleep early through a latched flag set by watched stores or wake().
 */
#include "poll_wake.h"

#include <algorithm>

#include "lumrasim/sim_phys.h"

namespace lumra::sim {

PollWake::PollWake(SimPhys& phys, std::chrono::microseconds longest, std::chrono::microseconds first)
    : phys_(phys), first_(first), longest_(std::max(first, longest)), idle_(first) {}

PollWake::~PollWake() {
    // unwatch waits for a wake that is running, so none runs on a dead object.
    for (uint64_t base : watched_) phys_.unwatch(base);
}

void PollWake::watch(uint64_t phys, uint64_t bytes, std::function<bool()> serve) {
    watched_.push_back(phys);
    phys_.watch(phys, bytes, [this, serve = std::move(serve)] {
        if (!serve || !serve()) wake();
    });
}

void PollWake::busy() {
    std::lock_guard lock(mu_);
    idle_ = first_;
}

void PollWake::pause(std::chrono::microseconds longest) {
    longest = std::max(first_, longest);
    std::unique_lock lock(mu_);
    idle_ = std::min(idle_, longest);
    // A wake that came before the pause is still latched in woken_, so the wait returns at once
    // instead of sleeping past an announced store.
    if (cv_.wait_for(lock, idle_, [this] { return woken_; })) {
        woken_ = false;
        idle_ = first_;
        return;
    }
    idle_ = std::min(idle_ * 2, longest);
}

void PollWake::wake() {
    {
        std::lock_guard lock(mu_);
        woken_ = true;
    }
    cv_.notify_one();
}

}  // namespace lumra::sim
