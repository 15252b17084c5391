#include "lumraserver/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace lumra {
namespace {

TEST(TaskGroupTest, ResultIsTheLastNonZeroInInsertionOrder) {
    struct Case {
        std::vector<int> results;
        int expected;
    };
    const std::vector<Case> cases = {
        {{}, 0}, {{0, 0}, 0}, {{-5, 0, -22}, -22}, {{-22, -5, 0}, -5}, {{0, -12, 0}, -12}};
    for (const Case& c : cases) {
        TaskGroup group;
        for (int r : c.results) group.add([r] { return r; });
        EXPECT_EQ(group.wait_all(), c.expected);
    }
}

TEST(TaskGroupTest, JobsRunAtOnceAndConcurrently) {
    // Every job waits until all three have started: this only ends if they run side by side.
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
        group.add([&] {
            std::unique_lock lock(mu);
            ++started;
            cv.notify_all();
            cv.wait(lock, [&] { return started == 3; });
            return 0;
        });
    }
    EXPECT_EQ(group.wait_all(), 0);
    EXPECT_EQ(started, 3);
}

TEST(TaskGroupTest, GroupIsReusableAfterWaitAll) {
    TaskGroup group;
    std::atomic<int> runs{0};
    group.add([&] {
        ++runs;
        return -5;
    });
    EXPECT_EQ(group.wait_all(), -5);
    group.add([&] {
        ++runs;
        return 0;
    });
    EXPECT_EQ(group.wait_all(), 0);  // the earlier failure does not carry over
    EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace lumra

TEST(TaskGroupTest, AThrowingJobCountsAsFailedAndUnwaitedJobsAreJoined) {
    std::atomic<int> finished{0};
    {
        lumra::TaskGroup group;
        group.add([]() -> int { throw std::runtime_error("job failed"); });
        group.add([] { return 0; });
        EXPECT_EQ(group.wait_all(), -5);
        // Left without wait_all: the destructor joins instead of ending the process.
        group.add([&] {
            ++finished;
            return 0;
        });
    }
    EXPECT_EQ(finished.load(), 1);
}
