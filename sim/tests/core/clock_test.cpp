#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <windows.h>

#include "lumrasim/clock.h"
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

}  // namespace
}  // namespace lumra::sim
