/*
 * Runs a thread that wakes once a second and may print a dot until its owner stops it. mutex_
 * guards done_, and stop sets it, wakes the thread and joins it. The destructor calls stop, so a
 * scope bounds the printing, and a second stop finds nothing to join.
 */
#include "internal/subcmd/create/progress_dots.h"

#include <atomic>
#include <chrono>

#include "internal/luoutput/streams.h"

namespace lumractl::subcmd {

namespace {
std::atomic<std::uint64_t> g_ticks{0};
}  // namespace

std::uint64_t ProgressDots::ticks() { return g_ticks.load(); }

ProgressDots::ProgressDots(bool quiet) {
    bool print = !quiet && luoutput::format() != "json";
    thread_ = std::thread([this, print] { loop(print); });
}

ProgressDots::~ProgressDots() { stop(); }

void ProgressDots::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    done_cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void ProgressDots::loop(bool print) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!done_) {
        if (done_cv_.wait_until(lock, next, [this] { return done_; })) break;
        // Counted from the previous deadline, so a late wake-up does not shift the later ticks.
        next += std::chrono::seconds(1);
        // Written under the lock, so stop() cannot return between the check and the dot.
        if (print) luoutput::out() << "." << std::flush;
        ++g_ticks;
    }
}

}  // namespace lumractl::subcmd
