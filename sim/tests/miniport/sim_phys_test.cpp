// Placing objects in the simulated physical memory: no two touch, the placement keeps its gap,
// and what a lookup returned stays valid while others are placed. Watchers of stores end
// cleanly while others announce.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "lumrasim/sim_phys.h"

namespace lumra::sim {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kBase = 0x1'0000'0000;

TEST(SimPhys, AnObjectIsPlacedOnlyWhereItTouchesNoOther) {
    struct Case {
        const char* what;
        uint64_t phys, bytes;
        bool placed;
    };
    // Beside the object at [kBase + 4 pages, kBase + 8 pages).
    const Case cases[] = {
        {"ending where it starts", kBase, 4 * kPage, true},
        {"starting where it ends", kBase + 8 * kPage, kPage, true},
        {"reaching into its start", kBase + 3 * kPage, 2 * kPage, false},
        {"reaching into its end", kBase + 7 * kPage, 2 * kPage, false},
        {"inside it", kBase + 5 * kPage, kPage, false},
        {"holding it", kBase + 2 * kPage, 10 * kPage, false},
        {"at its base", kBase + 4 * kPage, kPage, false},
        {"a byte rounded up to a page into it", kBase + 3 * kPage, kPage + 1, false},
    };
    for (const Case& c : cases) {
        SimPhys phys(uint64_t(1) << 20);
        ASSERT_TRUE(phys.add_region(kBase + 4 * kPage, 4 * kPage, "object"));
        EXPECT_EQ(phys.add_region(c.phys, c.bytes, "new"), c.placed) << c.what;
        const SimPhys::Region* r = phys.region_of(kBase + 4 * kPage);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->what, "object") << c.what;
    }
}

TEST(SimPhys, AllocationTakesTheFirstHoleThatKeepsTheGap) {
    SimPhys phys(uint64_t(1) << 20);
    ASSERT_TRUE(phys.add_region(kBase, kPage, "a"));
    ASSERT_TRUE(phys.add_region(kBase + 3 * kPage, kPage, "b"));  // two pages free between
    ASSERT_TRUE(phys.add_region(kBase + 6 * kPage, kPage, "c"));  // one page free between
    // A page with a page of gap on each side needs a hole of three: the first is past c.
    EXPECT_EQ(phys.allocate(kBase, kPage, kPage, "d"), kBase + 8 * kPage);
    // Without a gap the first hole is the one right after a.
    EXPECT_EQ(phys.allocate(kBase, kPage, kPage, "e", 0), kBase + kPage);
    // From a floor inside b, past it.
    EXPECT_EQ(phys.allocate(kBase + 3 * kPage + 100, kPage, kPage, "f", 0), kBase + 4 * kPage);
    EXPECT_EQ(phys.allocate(kBase, uint64_t(2) << 20, kPage, "too large", 0), 0u)
        << "more than the memory holds";
}

TEST(SimPhys, RegionFoundStaysValidWhileOthersArePlaced) {
    SimPhys phys(uint64_t(64) << 20);
    ASSERT_TRUE(phys.add_region(kBase + (uint64_t(1) << 30), kPage, "first"));
    const SimPhys::Region* first = phys.region_of(kBase + (uint64_t(1) << 30));
    ASSERT_NE(first, nullptr);
    // Many more, in front of it and behind it.
    for (uint64_t i = 0; i < 2000; ++i) {
        ASSERT_TRUE(phys.add_region(kBase + i * 2 * kPage, kPage, "low"));
        ASSERT_TRUE(phys.add_region(kBase + (uint64_t(2) << 30) + i * 2 * kPage, kPage, "high"));
    }
    EXPECT_EQ(phys.region_of(kBase + (uint64_t(1) << 30)), first);
    EXPECT_EQ(first->what, "first");
    EXPECT_EQ(first->bytes, kPage);
}

TEST(SimPhys, ConcurrentAllocationsAllSucceedApart) {
    SimPhys phys(uint64_t(64) << 20);
    constexpr int kThreads = 8, kEach = 100;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(phys.allocate(kBase, kPage, kPage, "x"));
        });
    for (auto& th : threads) th.join();
    std::vector<uint64_t> all;
    for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0) << "an allocation lost a race";
    std::sort(all.begin(), all.end());
    for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i] - all[i - 1], 2 * kPage);
}

// Notifies from many threads at once run the watcher's wake side by side; unwatch returns only
// once none is under way any more, and none starts after it.
TEST(SimPhys, AnUnwatchWaitsForTheWakesUnderWayAndNoneFollowsIt) {
    SimPhys phys(uint64_t(64) << 20);
    ASSERT_TRUE(phys.add_region(kBase, kPage, "queue"));
    std::atomic<int> in_wake{0}, wakes{0}, late{0};
    std::atomic<bool> unwatched{false}, stop{false};
    phys.watch(kBase, kPage, [&] {
        in_wake.fetch_add(1);
        if (unwatched.load()) late.fetch_add(1);
        for (int i = 0; i < 3; ++i) std::this_thread::yield();
        wakes.fetch_add(1);
        in_wake.fetch_sub(1);
    });
    constexpr int kThreads = 4;
    std::atomic<int> notifies_after[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                phys.notify(kBase + 64);
                if (unwatched.load()) notifies_after[t].fetch_add(1);
            }
        });
    while (wakes.load() < 2000) std::this_thread::yield();
    phys.unwatch(kBase);
    unwatched.store(true);
    EXPECT_EQ(in_wake.load(), 0) << "a wake still ran when unwatch returned";
    // Every notifier goes on for a while after it.
    for (auto& n : notifies_after)
        while (n.load() < 100) std::this_thread::yield();
    stop.store(true);
    for (auto& th : threads) th.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(phys.watchers_of(kBase), 0u);
}

}  // namespace
}  // namespace lumra::sim
