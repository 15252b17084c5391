#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumrasim/clock.h"
#include "lumrasim/faults.h"
#include "lumrasim/testing.h"

extern char** environ;

namespace lumra::sim {
namespace {

int simctl(std::vector<std::string> args) {
    args.insert(args.begin(), SIMCTL_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, SIMCTL_PATH, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This test process stands for a running server: simctl reaches it through its control socket.
TEST(Simctl, FaultRulesReachALiveProcessAndAreListed) {
    TempHost host;
    ASSERT_EQ(simctl({"fault", "add", R"({"point":"win32.CreateFileW","action":{"fail":5}})"}), 0);
    auto rules = faults::list();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["rule"]["point"], "win32.CreateFileW");
    auto a = SIM_FAULT_POINT("win32.CreateFileW", {{"path", "C:\\x"}});
    EXPECT_EQ(a.code, 5);
    EXPECT_EQ(faults::fired(rules[0]["id"]), 1u);
    ASSERT_EQ(simctl({"fault", "add", R"({"point":"win32.ReadFile","count":0,"action":{"fail":21}})"}), 0);
    ASSERT_EQ(simctl({"fault", "clear"}), 0);
    EXPECT_FALSE(faults::any_rules());
}

TEST(Simctl, ClockChangesAreSharedWithTheMachine) {
    TempHost host;
    ASSERT_EQ(simctl({"clock", "manual"}), 0);
    uint64_t t0 = clock::now_ns();
    ASSERT_EQ(simctl({"clock", "advance", "3600000"}), 0);
    uint64_t t1 = clock::now_ns();
    EXPECT_GE(t1 - t0, 3600ull * 1000000000ull);
    EXPECT_LT(t1 - t0, 3601ull * 1000000000ull);
    EXPECT_EQ(simctl({"reboot"}), 1);  // this process of the machine still lives
    EXPECT_EQ(simctl({"bogus"}), 2);
}

}  // namespace
}  // namespace lumra::sim
