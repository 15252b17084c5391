// The sleep of a miniport poller between idle passes. The poller watches the memory it polls,
// so a store announced with SimPhys::notify (a GPU doorbell store, a posted CQE) ends the sleep
// at once; the doubling backoff stays as the fallback for stores nobody announces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace lumra::sim {

class SimPhys;

class PollWake {
public:
    // Idle sleeps start at `first` and double up to `longest`.
    PollWake(SimPhys& phys, std::chrono::microseconds longest,
             std::chrono::microseconds first = std::chrono::microseconds(1));
    // Unwatches everything; the poller must not be in pause() any more.
    ~PollWake();
    PollWake(const PollWake&) = delete;
    PollWake& operator=(const PollWake&) = delete;

    // Notifies of an address in [phys, phys + bytes) end the current or the next pause. A base
    // must not be watched by anyone else: SimPhys unwatches by base. `serve`, if given, runs
    // first on the announcing thread (under SimPhys's watch lock: it must not wait for a lock
    // that is held while stores are announced); when it returns true it served the store
    // itself and the pause goes on.
    void watch(uint64_t phys, uint64_t bytes, std::function<bool()> serve = {});
    // After a pass that found work: the next pause starts short again.
    void busy();
    // After a pass that found nothing: sleeps the backoff unless woken, then lengthens it.
    void pause() { pause(longest_); }
    // The same with another upper bound for this sleep and the backoff after it (an owner
    // that expects nothing may sleep longer than `longest`).
    void pause(std::chrono::microseconds longest);
    // Ends the pause now (also how a stopping owner gets its poller out of a long sleep).
    void wake();

private:
    SimPhys& phys_;
    const std::chrono::microseconds first_, longest_;
    std::vector<uint64_t> watched_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;                  // guarded by mu_
    std::chrono::microseconds idle_;      // guarded by mu_
};

}  // namespace lumra::sim
