#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "lumrasim/clock.h"
#include "lumrasim/state.h"
#include "lumrasim/testing.h"

namespace lumra::sim {
namespace {

TEST(SimClock, AcceleratedSleepTakesAFractionOfRealTime) {
    TempHost host;
    clock::set_rate(100);
    // The real interval encloses the ticked one.
    auto real0 = std::chrono::steady_clock::now();
    ULONGLONG tick0 = GetTickCount64();
    Sleep(20000);
    ULONGLONG ticks = GetTickCount64() - tick0;
    auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - real0)
                       .count();
    EXPECT_GE(ticks, 20000u);
    // The tick count runs at the rate: a sleep that oversleeps on a busy machine stretches both
    // (a real millisecond is 100 ticks), so the bound is tied to the real time that passed.
    EXPECT_LE(ticks, uint64_t(real_ms + 1) * 100);
    EXPECT_LT(real_ms, 2000);
}

TEST(SimClock, ManualTimeMovesOnlyByAdvanceAndWakesWaiters) {
    TempHost host;
    clock::set_manual(true);
    int64_t wall0 = clock::wall_ns();
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(m);
        uint64_t deadline = clock::now_ns() + 1000000000ull;
        clock::wait_until(cv, lock, deadline, [] { return false; });
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    clock::advance(std::chrono::seconds(1));
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(clock::wall_ns() - wall0, 1000000000);
}

TEST(SimClock, FiletimeFollowsTheSimWallClock) {
    TempHost host;
    clock::set_manual(true);
    clock::set_wall(int64_t(1609459200) * 1000000000);  // 2021-01-01 00:00:00 UTC
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    EXPECT_EQ(t, 116444736000000000ull + 16094592000000000ull);
    SYSTEMTIME st;
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2021);
    EXPECT_EQ(st.wMonth, 1);
    EXPECT_EQ(st.wDay, 1);
    EXPECT_EQ(st.wDayOfWeek, 5);
}

// Readers take the clock without its lock: while one thread moves manual time on, every
// reading of the others is a time the clock held (never a mix of two parameter sets), and
// no reader sees time go back.
TEST(SimClock, ReadersBesideChangesSeeOnlyTimesTheClockHeld) {
    TempHost host;
    clock::set_manual(true);
    const uint64_t base = clock::now_ns();
    constexpr uint64_t kStep = 1000003;
    constexpr int kSteps = 500;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            uint64_t last = 0;
            while (!done.load()) {
                const uint64_t t = clock::now_ns();
                if (t < last || t < base || (t - base) % kStep != 0 || (t - base) / kStep > kSteps)
                    ++bad;
                last = t;
            }
        });
    for (int i = 0; i < kSteps; ++i) clock::advance(std::chrono::nanoseconds(kStep));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(clock::now_ns(), base + kSteps * kStep);
}

// Another process changes the clock by writing the machine's clock file: this process sees
// it after a reload at once, and without one once its copy is due for a look at the file. A
// new state root is another machine, whose clock counts at once.
TEST(SimClock, ChangesOfTheClockFileAndOfTheMachineAreSeen) {
    TempHost host;
    clock::set_manual(true);
    const uint64_t frozen = clock::now_ns();
    auto other_process_sets = [](uint64_t sim_ns) {
        StateLock machine;
        write_json("run/clock", {{"anchor_host", 0},
                                 {"base_sim", sim_ns},
                                 {"rate", 1.0},
                                 {"manual", true},
                                 {"wall_offset", 0}});
    };
    other_process_sets(frozen + 5000000000ull);
    clock::reload();
    EXPECT_EQ(clock::now_ns(), frozen + 5000000000ull);
    other_process_sets(frozen + 9000000000ull);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock::now_ns() != frozen + 9000000000ull && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(clock::now_ns(), frozen + 9000000000ull);
    {
        TempHost other;
        const uint64_t a = clock::now_ns();
        const uint64_t b = clock::now_ns();
        EXPECT_FALSE(clock::manual());
        EXPECT_GT(std::llabs(int64_t(a) - int64_t(frozen + 9000000000ull)), 1000000ll);
        EXPECT_GE(b, a);
    }
}

}  // namespace
}  // namespace lumra::sim
