/*
 * Supplies the service's time and waits from one of two back ends chosen at compile time: the
 * standard library on Windows, the lumrasim clock elsewhere. Both sides use the same time-point
 * types, so callers need not know which one is active.
 */
#include "clock.h"

#ifdef _WIN32
#include <thread>
#else
#include <lumrasim/clock.h>
#endif

namespace lumra::clock {

#ifdef _WIN32

steady_time steady_now() { return std::chrono::steady_clock::now(); }

system_time system_now() { return std::chrono::system_clock::now(); }

void sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          steady_time t) {
    return cv.wait_until(lock, t);
}

#else

// The simulated host's clock may run faster than real time or stand still until a test
// advances it; steady time points count its monotonic nanoseconds.
steady_time steady_now() {
    return steady_time(std::chrono::duration_cast<steady_time::duration>(
        std::chrono::nanoseconds(lumra::sim::clock::now_ns())));
}

system_time system_now() {
    return system_time(std::chrono::duration_cast<system_time::duration>(
        std::chrono::nanoseconds(lumra::sim::clock::wall_ns())));
}

void sleep_for(std::chrono::nanoseconds d) { lumra::sim::clock::sleep_for(d); }

std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          steady_time t) {
    const auto deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    // The deadline goes out as an unsigned count, so a time before the epoch is clamped to 0. Cast
    // directly, -1 ns would become about 1.8e19 ns, a deadline centuries away.
    return lumra::sim::clock::wait_until(cv, lock,
                                         deadline.count() < 0 ? 0 : static_cast<uint64_t>(deadline.count()));
}

#endif

}  // namespace lumra::clock
