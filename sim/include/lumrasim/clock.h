// The simulated clock: one per machine, shared through <state>/run/clock.
//
// sim time = base + rate x (host monotonic - anchor), plus the jumps of `advance`; in manual
// mode it moves only by `advance`. The wall clock moves with sim time from its epoch. Every
// sleep and time-out of the stand-in follows it, and the project's clock facade uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace lumra::sim::clock {

// Monotonic sim time in nanoseconds (starts near the host's monotonic clock).
uint64_t now_ns();
// Sim wall clock: nanoseconds since 1970-01-01 UTC.
int64_t wall_ns();

// Rate 1 is real time; N > 1 runs N times faster.
void set_rate(double rate);
double rate();
// Manual mode: time stands still except for `advance`.
void set_manual(bool manual);
bool manual();
void advance(std::chrono::nanoseconds d);
void set_wall(int64_t unix_ns);
// Back to real time (rate 1, not manual, wall = host wall).
void reset();
// Rereads the shared parameters now (another process changed them).
void reload();

void sleep_for(std::chrono::nanoseconds d);
inline void sleep_ms(uint64_t ms) { sleep_for(std::chrono::milliseconds(ms)); }
// Waits on `cv` until notified or until sim time reaches `deadline_ns`. Like a condition
// variable, it may return early (std::cv_status::no_timeout); callers loop on their predicate.
std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          uint64_t deadline_ns);
// Waits until `pred` holds (true) or the sim deadline passes (false).
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                uint64_t deadline_ns, const std::function<bool()>& pred);
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              std::chrono::nanoseconds d, const std::function<bool()>& pred);

}  // namespace lumra::sim::clock
