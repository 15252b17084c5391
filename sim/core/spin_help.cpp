#include "lumrasim/spin_help.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace lumra::sim::spin {
namespace {

// Jobs wait behind a few at most: each is one doorbell's commands.
constexpr std::size_t kMaxQueued = 256;

struct Help {
    std::mutex mu;
    std::condition_variable done;    // a job ended (withdraw_help waits for its owner's)
    std::deque<HelpJob> queued;      // guarded by mu
    std::vector<void*> running;      // owners of the jobs being done; guarded by mu
    std::atomic<int> spinners{0};    // threads within spin_until_helping
    std::atomic<std::size_t> waiting{0};  // queued.size(), read without the lock
    std::atomic<uint64_t> helped{0};
};

Help& help() {
    static Help* h = new Help;  // threads of detached models may outlive main
    return *h;
}

// A job's thread takes no other job meanwhile: the job may hold locks a second one of the
// same owner takes.
thread_local bool t_in_job = false;

bool run_one(Help& h) {
    HelpJob job;
    {
        std::lock_guard lock(h.mu);
        if (h.queued.empty()) return false;
        job = h.queued.front();
        h.queued.pop_front();
        h.waiting.store(h.queued.size(), std::memory_order_relaxed);
        h.running.push_back(job.owner);
    }
    t_in_job = true;
    job.run(job.owner, job.arg);
    t_in_job = false;
    h.helped.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(h.mu);
        for (auto it = h.running.begin(); it != h.running.end(); ++it)
            if (*it == job.owner) {
                *it = h.running.back();
                h.running.pop_back();
                break;
            }
    }
    h.done.notify_all();
    return true;
}

}  // namespace

bool offer_help(const HelpJob& job) {
    Help& h = help();
    if (t_in_job || h.spinners.load() == 0) return false;
    {
        std::lock_guard lock(h.mu);
        if (h.queued.size() >= kMaxQueued) return false;
        h.queued.push_back(job);
        h.waiting.store(h.queued.size(), std::memory_order_relaxed);
    }
    // A spinner that left meanwhile may have found the queue empty: the job stays queued (a
    // later spinner does it once more, harmlessly) and the caller does it now.
    return h.spinners.load() != 0;
}

void withdraw_help(void* owner) {
    Help& h = help();
    std::unique_lock lock(h.mu);
    for (auto it = h.queued.begin(); it != h.queued.end();)
        it = it->owner == owner ? h.queued.erase(it) : std::next(it);
    h.waiting.store(h.queued.size(), std::memory_order_relaxed);
    h.done.wait(lock, [&] {
        for (void* o : h.running)
            if (o == owner) return false;
        return true;
    });
}

uint64_t helped_jobs() { return help().helped.load(); }

std::size_t queued_help_jobs() { return help().waiting.load(); }

namespace detail {

void enter_helping() {
    if (!t_in_job) help().spinners.fetch_add(1);
}

void leave_helping() {
    if (t_in_job) return;
    Help& h = help();
    // The last one out does what is left: an offer that saw it spinning counted on it.
    if (h.spinners.fetch_sub(1) == 1)
        while (run_one(h)) {
        }
}

bool help_queued() { return help().waiting.load(std::memory_order_relaxed) != 0; }

bool help_once() { return !t_in_job && run_one(help()); }

}  // namespace detail
}  // namespace lumra::sim::spin
