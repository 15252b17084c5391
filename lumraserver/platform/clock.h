// The one source of time and the one way to wait for the storage service. Every timed wait of
// the service (the 1 s pauses, the 500 ms GPU poll, the worker's pass, the S.M.A.R.T. cadence,
// record-id stamps) goes through here, so that a simulated host can run those waits in virtual
// time. On Windows this is std::chrono; elsewhere it follows the simulated host's clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumra::clock {

using steady_time = std::chrono::steady_clock::time_point;
using system_time = std::chrono::system_clock::time_point;

// Monotonic time, for deadlines and intervals.
steady_time steady_now();

// Wall-clock time, for time stamps shown to users and stored in records.
system_time system_now();

// Blocks the calling thread for at least d.
void sleep_for(std::chrono::nanoseconds d);

// Waits on cv (lock held by the caller) until notified or until the steady time t has come.
// Returns std::cv_status::timeout once t has passed; a spurious wake-up may return
// no_timeout, as with std::condition_variable.
std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          steady_time t);

// Waits until pred() holds or t has come; returns pred() at the end.
template <class Predicate>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, steady_time t,
                Predicate pred) {
    while (!pred()) {
        if (wait_until(cv, lock, t) == std::cv_status::timeout) return pred();
    }
    return true;
}

// Waits for at most d from now; the same rules as wait_until.
template <class Predicate>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              std::chrono::nanoseconds d, Predicate pred) {
    return wait_until(cv, lock, steady_now() + std::chrono::duration_cast<steady_time::duration>(d),
                      pred);
}

}  // namespace lumra::clock
