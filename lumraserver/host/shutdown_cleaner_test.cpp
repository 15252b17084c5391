/*
 * Checks the cleaner's order, its single use of each entry, its ownership of captured objects and
 * its behaviour under concurrent adds. Most tests register named callbacks from a Recorder, let
 * the cleaner run or be destroyed, then compare the recorded names. The two threaded tests join
 * their threads before the final checks, so the results do not depend on scheduling.
 */
#include "lumraserver/host/shutdown_cleaner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Its callbacks keep a pointer to it, so a Recorder must outlive the cleaner; the tests declare it
// first, which destroys it last.
class Recorder {
  public:
    ShutdownCleaner::Callback release(std::string name) {
        // The name is copied because the callback runs long after release() has returned.
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex_);
            order_.push_back(name);
        };
    }
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> order_;
};

TEST(ShutdownCleanerTest, ReleasesNewestFirstAndOnlyOnce) {
    Recorder rec;
    ShutdownCleaner cleaner;
    cleaner.run();  // empty: nothing to do
    cleaner.add(rec.release("A"));
    cleaner.add(rec.release("B"));
    cleaner.add(rec.release("C"));
    EXPECT_EQ(cleaner.count(), 3u);

    cleaner.run();
    // The first run emptied the list, so a second one must add nothing to the order.
    cleaner.run();
    EXPECT_THAT(rec.order(), ElementsAre("C", "B", "A"));
    EXPECT_EQ(cleaner.count(), 0u);
}

TEST(ShutdownCleanerTest, RefilledCleanerRunsOnlyNewEntries) {
    Recorder rec;
    ShutdownCleaner cleaner;
    cleaner.add(rec.release("old"));
    cleaner.run();
    cleaner.add(rec.release("new1"));
    cleaner.add(rec.release("new2"));
    cleaner.run();
    EXPECT_THAT(rec.order(), ElementsAre("old", "new2", "new1"));
}

TEST(ShutdownCleanerTest, DestructionRunsWhatIsLeftButNotWhatWasCleared) {
    Recorder rec;
    {
        auto rollback = std::make_unique<ShutdownCleaner>();
        rollback->add(rec.release("discarded"));
        rollback->clear();
        EXPECT_EQ(rollback->count(), 0u);
    }
    // The destructor also runs the list, so this shows that clear() left it nothing to call.
    EXPECT_THAT(rec.order(), IsEmpty());
    {
        ShutdownCleaner cleaner;
        cleaner.add(rec.release("first"));
        cleaner.add(rec.release("second"));
    }
    EXPECT_THAT(rec.order(), ElementsAre("second", "first"));
}

TEST(ShutdownCleanerTest, ReleasedObjectsLiveUntilTheirCallbackRuns) {
    ShutdownCleaner cleaner;
    auto resource = std::make_shared<int>(7);
    std::weak_ptr<int> watch = resource;
    // The capture holds a second reference, which keeps the int alive after the local one is
    // reset.
    cleaner.add([held = resource] { (void)held; });
    resource.reset();
    EXPECT_FALSE(watch.expired()) << "the cleaner owns what its callable captured";
    cleaner.run();
    // Expires only because run() destroys the callbacks after calling them, not just calls them.
    EXPECT_TRUE(watch.expired());
}

// Singletons register from whichever thread first uses them: concurrent adds must lose no
// entry, and each thread's own acquisitions must still be released in reverse order.
TEST(ShutdownCleanerTest, ConcurrentRegistrationKeepsEveryEntryAndPerThreadOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    Recorder rec;
    ShutdownCleaner cleaner;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // release() only builds a closure and leaves order_ alone, so the threads contend
                // on the cleaner's mutex alone.
                cleaner.add(rec.release(std::to_string(t) + ":" + std::to_string(i)));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(cleaner.count(), static_cast<uint64_t>(kThreads * kPerThread));
    cleaner.run();

    auto order = rec.order();
    ASSERT_EQ(order.size(), static_cast<size_t>(kThreads * kPerThread));
    std::map<int, int> last_seen;  // thread -> last index released
    for (const auto& entry : order) {
        // An entry such as "3:499" gives thread 3, index 499.
        int t = std::stoi(entry.substr(0, entry.find(':')));
        int i = std::stoi(entry.substr(entry.find(':') + 1));
        auto it = last_seen.find(t);
        // Threads interleave freely, so order is checked per thread: the first index seen must be
        // 499, and each later one exactly one lower.
        if (it != last_seen.end()) {
            EXPECT_EQ(i, it->second - 1) << "thread " << t << " released out of order";
        } else {
            EXPECT_EQ(i, kPerThread - 1);
        }
        last_seen[t] = i;
    }
    // Starting at 499, stepping down by one and ending at 0 proves all 500 entries of the thread
    // ran.
    for (const auto& [t, i] : last_seen) EXPECT_EQ(i, 0) << "thread " << t;
}

// An add that races a run lands either in this run or stays for the next: never lost,
// never run twice.
TEST(ShutdownCleanerTest, AddDuringRunIsNeitherLostNorRunTwice) {
    std::atomic<int> runs{0};
    ShutdownCleaner cleaner;
    for (int i = 0; i < 200; ++i) cleaner.add([&] { runs.fetch_add(1); });
    std::thread adder([&] {
        for (int i = 0; i < 200; ++i) cleaner.add([&] { runs.fetch_add(1); });
    });
    // If 50 of the adder's entries get in before this run takes the lock, it calls 250 callbacks
    // and the last run the other 150, giving 400 either way.
    cleaner.run();
    adder.join();
    cleaner.run();
    EXPECT_EQ(runs.load(), 400);
    EXPECT_EQ(cleaner.count(), 0u);
}

}  // namespace
}  // namespace lumra
