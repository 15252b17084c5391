// Work offered to spinning threads: done by a spinner, drained by the last one out, dropped or
// waited for when its owner goes, and never taken by a thread that is doing a job already.
#include "lumrasim/spin_help.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lumra::sim::spin {
namespace {

// A job that notes where it ran and, while `hold` is set, waits for it to clear.
struct Probe {
    std::atomic<int> runs{0};
    std::atomic<bool> started{false};
    std::atomic<bool> hold{false};
    std::atomic<bool> ended{false};
    std::thread::id ran_on;
    // Set by the job: what offer_help answered when the job offered another one.
    std::atomic<int> nested_offer{-1};
    HelpJob* offer_inside = nullptr;

    static void run(void* self, uint32_t) {
        auto* p = static_cast<Probe*>(self);
        p->ran_on = std::this_thread::get_id();
        p->started = true;
        if (p->offer_inside) p->nested_offer = offer_help(*p->offer_inside) ? 1 : 0;
        while (p->hold.load()) std::this_thread::yield();
        p->runs.fetch_add(1);
        p->ended = true;
    }
    HelpJob job() { return {&Probe::run, this, 0}; }
};

template <class Pred>
void wait_until(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

// A spinner that watches `stop` for ever (no deadline) and notes its thread.
struct Spinner {
    std::atomic<bool> stop{false};
    std::atomic<bool> returned{false};
    std::thread::id id;
    std::thread t{[this] {
        id = std::this_thread::get_id();
        spin_until_helping([&] { return stop.load(); }, ~uint64_t(0));
        returned = true;
    }};
    ~Spinner() {
        stop = true;
        t.join();
    }
};

// Offers until a spinner is there to take the job.
void offer_to_spinner(const HelpJob& job) {
    wait_until([&] { return offer_help(job); });
}

TEST(SpinHelp, NobodySpinningMeansTheCallerDoesTheJob) {
    Probe p;
    EXPECT_FALSE(offer_help(p.job()));
    EXPECT_EQ(p.runs.load(), 0);
}

TEST(SpinHelp, ASpinnerDoesTheJobAndTheLastOneOutDoesWhatIsLeft) {
    Probe first, second;
    first.hold = true;
    const uint64_t helped = helped_jobs();
    Spinner s;
    offer_to_spinner(first.job());
    wait_until([&] { return first.started.load(); });
    // The only spinner is inside the first job: the second waits in the queue...
    ASSERT_TRUE(offer_help(second.job()));
    // ... and is done before the spinner returns, though what it watched is there already.
    s.stop = true;
    first.hold = false;
    wait_until([&] { return s.returned.load(); });
    EXPECT_EQ(first.runs.load(), 1);
    EXPECT_EQ(second.runs.load(), 1);
    EXPECT_EQ(first.ran_on, s.id);
    EXPECT_EQ(second.ran_on, s.id);
    EXPECT_EQ(helped_jobs() - helped, 2u);
}

TEST(SpinHelp, WithdrawDropsTheOwnersQueuedJobsAndWaitsForTheOneRunning) {
    Probe running, other_owner;
    running.hold = true;
    Spinner s;
    offer_to_spinner(running.job());
    wait_until([&] { return running.started.load(); });
    // Queued behind the one running: another owner's job and a second one of the same owner.
    ASSERT_TRUE(offer_help(other_owner.job()));
    ASSERT_TRUE(offer_help(running.job()));
    ASSERT_EQ(queued_help_jobs(), 2u);
    bool ended_first = false;
    std::thread w([&] {
        withdraw_help(&running);
        ended_first = running.ended.load();
    });
    // Dropped at once; the withdrawal then waits for the job being done.
    wait_until([&] { return queued_help_jobs() == 1; });
    running.hold = false;
    w.join();
    EXPECT_TRUE(ended_first);
    s.stop = true;
    wait_until([&] { return s.returned.load(); });
    EXPECT_EQ(running.runs.load(), 1) << "the queued job of the withdrawn owner ran";
    EXPECT_EQ(other_owner.runs.load(), 1);
}

TEST(SpinHelp, AJobTakesNoOtherJob) {
    Probe outer, inner;
    HelpJob inner_job = inner.job();
    outer.offer_inside = &inner_job;
    Spinner s;
    offer_to_spinner(outer.job());
    wait_until([&] { return outer.ended.load(); });
    // Offered from within a job, the other one is the offering thread's to do.
    EXPECT_EQ(outer.nested_offer.load(), 0);
    EXPECT_EQ(inner.runs.load(), 0);
}

}  // namespace
}  // namespace lumra::sim::spin
