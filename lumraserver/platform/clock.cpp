#include "clock.h"

#include <thread>

namespace lumra::clock {

steady_time steady_now() { return std::chrono::steady_clock::now(); }

system_time system_now() { return std::chrono::system_clock::now(); }

void sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          steady_time t) {
    return cv.wait_until(lock, t);
}

}  // namespace lumra::clock
