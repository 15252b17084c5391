// Console control events and the CPUID brand string.
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <intrin.h>
#include <windows.h>

#include "lumrasim/console.h"
#include "lumrasim/machine.h"
#include "lumrasim/testing.h"
#include "../support/sim_root.h"

namespace lumra::sim {
namespace {

// CTRL_C_EVENT is 0, so the "nothing yet" value has to be something else; -1 is not a control
// type.
std::atomic<long> g_ctrl_type{-1};
std::atomic<DWORD> g_ctrl_thread{0};

BOOL WINAPI on_ctrl(DWORD type) {
    // The thread ID is stored before the type because the test polls the type. Once it sees a
    // type, the ID is already there; the other order could let it read 0.
    g_ctrl_thread = GetCurrentThreadId();
    g_ctrl_type = static_cast<long>(type);
    return TRUE;  // handled: the process goes on
}

TEST(ConsoleControl, SigintCallsTheHandlerWithCtrlCOnAnotherThread) {
    TempHost host;
    ASSERT_TRUE(SetConsoleCtrlHandler(on_ctrl, TRUE));
    // Without the simulated console behind it, SIGINT would end the test process. The handler runs
    // on another thread, so raise() may return before it has been called, hence the bounded wait.
    ASSERT_EQ(::raise(SIGINT), 0);
    auto give_up = std::chrono::steady_clock::now() + testing::kPatience;
    while (g_ctrl_type < 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(g_ctrl_type, long(CTRL_C_EVENT));
    EXPECT_NE(g_ctrl_thread, 0u);
    EXPECT_NE(g_ctrl_thread, GetCurrentThreadId());
    EXPECT_TRUE(SetConsoleCtrlHandler(on_ctrl, FALSE));
}

// Holds EAX, EBX, ECX and EDX in the order in which __cpuidex fills its array, so real and
// simulated answers compare directly. Four ints have no padding, which makes memcmp valid.
struct Regs {
    int r[4];
    bool operator==(const Regs& o) const { return std::memcmp(r, o.r, sizeof r) == 0; }
};

// Executes the instruction itself, past the simulated intrinsic, to give the reference answer. ECX
// is set even for leaves without subleaves, so no leftover register value can affect the result.
Regs hardware(unsigned leaf, unsigned subleaf = 0) {
    unsigned a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    return Regs{{int(a), int(b), int(c), int(d)}};
}

Regs simulated(unsigned leaf, unsigned subleaf = 0) {
    Regs out{};
    __cpuidex(out.r, static_cast<int>(leaf), static_cast<int>(subleaf));
    return out;
}

std::string brand_from_leaves() {
    // Three leaves of 16 bytes fill 48; the last byte stays zero and ends a brand that uses them
    // all. Returning the array as a string drops the padding after a shorter brand.
    char text[49] = {};
    for (unsigned i = 0; i < 3; ++i) __cpuid(reinterpret_cast<int*>(text + 16 * i), static_cast<int>(0x80000002u + i));
    return text;
}

class CpuBrand : public testing::FreshSimRoot {
protected:
    void SetUp() override {
        FreshSimRoot::SetUp();
        // Some leaves carry the number of the CPU that runs the instruction.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        // The old affinity is saved before it is narrowed, because TearDown restores it. The
        // narrowing would otherwise stay with the thread for the tests that follow.
        ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    void TearDown() override {
        set_cpu_brand("");
        sched_setaffinity(0, sizeof saved_, &saved_);
        FreshSimRoot::TearDown();
    }
    cpu_set_t saved_{};
};

TEST_F(CpuBrand, TheMachinesBrandIsSeenByTheBrandLeavesOnly) {
    EXPECT_EQ(brand_from_leaves(), current_machine().host.cpu_brand);
    set_cpu_brand("Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz");
    EXPECT_EQ(brand_from_leaves(), "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz");

    unsigned max_basic = static_cast<unsigned>(hardware(0).r[0]);
    unsigned max_extended = static_cast<unsigned>(hardware(0x80000000u).r[0]);
    for (unsigned leaf : {0u, 1u, 7u, 0x80000000u, 0x80000001u, 0x80000005u, 0x80000006u, 0x80000008u}) {
        // A leaf above the reported maximum has no defined answer to compare, so it is skipped.
        // Basic and extended leaves have separate maxima: with a basic maximum of 5, leaf 7 is
        // left out while 0x80000001 is still judged by the extended one.
        if (leaf < 0x80000000u ? leaf > max_basic : leaf > max_extended) continue;
        EXPECT_TRUE(simulated(leaf) == hardware(leaf)) << std::hex << "leaf 0x" << leaf;
    }
    if (max_basic >= 7) {
        // Subleaf 1 shows that the simulated call passes ECX on; leaf 7 above was read with
        // subleaf 0.
        EXPECT_TRUE(simulated(7, 1) == hardware(7, 1));
    }

    // Without a brand of its own the machine reports the host's.
    set_cpu_brand("");
    for (unsigned leaf : {0x80000002u, 0x80000003u, 0x80000004u})
        EXPECT_TRUE(simulated(leaf) == hardware(leaf)) << std::hex << "leaf 0x" << leaf;
}

}  // namespace
}  // namespace lumra::sim
