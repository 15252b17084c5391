// A poller's sleep ends when someone announces a store to the memory it watches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../miniport/poll_wake.h"
#include "lumrasim/sim_phys.h"

namespace lumra::sim {
namespace {

using std::chrono::hours;

template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

constexpr uint64_t kWatched = 0x1'0000'0000, kOther = 0x1'1000'0000;

// The sleep is an hour long, so only a wake can end it within the test.
struct SleepingPoller {
    explicit SleepingPoller(SimPhys& phys) : wake(phys, hours(1), hours(1)) {
        wake.watch(kWatched, 8192);
    }
    void start() {
        thread = std::thread([this] {
            wake.pause();
            done = true;
        });
    }
    ~SleepingPoller() {
        wake.wake();  // frees the thread when the announced store did not
        if (thread.joinable()) thread.join();
    }
    PollWake wake;
    std::atomic<bool> done{false};
    std::thread thread;
};

TEST(PollWake, AnnouncedStoreInTheWatchedRangeEndsTheSleep) {
    SimPhys phys(uint64_t(64) << 20);
    phys.add_region(kWatched, 8192, "watched");
    phys.add_region(kOther, 4096, "other");
    SleepingPoller p(phys);
    p.start();
    phys.notify(kOther);  // elsewhere: the poller sleeps on
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(p.done.load());
    phys.notify(kWatched + 4100);
    EXPECT_TRUE(eventually([&] { return p.done.load(); }));
}

TEST(PollWake, StoreAnnouncedBetweenPausesIsNotLost) {
    SimPhys phys(uint64_t(64) << 20);
    phys.add_region(kWatched, 8192, "watched");
    SleepingPoller p(phys);
    phys.notify(kWatched);  // while the poller was busy with its pass
    p.start();
    EXPECT_TRUE(eventually([&] { return p.done.load(); }));
}

TEST(PollWake, NothingIsWatchedAfterItIsGone) {
    SimPhys phys(uint64_t(64) << 20);
    phys.add_region(kWatched, 8192, "watched");
    {
        SleepingPoller p(phys);
        EXPECT_EQ(phys.watchers_of(kWatched + 8191), 1u);
        EXPECT_EQ(phys.watchers_of(kWatched + 8192), 0u);
    }
    EXPECT_EQ(phys.watchers_of(kWatched), 0u);
    EXPECT_EQ(phys.watchers_of(kWatched + 4100), 0u);
    phys.notify(kWatched);  // would run a wake of a dead object
}

}  // namespace
}  // namespace lumra::sim
