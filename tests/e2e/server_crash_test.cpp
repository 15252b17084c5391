// A handful of SIGKILLs of the server during configuration changes, each followed by a start.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e_support.h"
#include "server_crash.h"

namespace lumra::e2e {
namespace {

TEST(ServerCrash, EveryStartAfterAKillServesTheWholeConfigurationItsCopiesAndTheData) {
    FreshHost host;
    CrashOptions o;
    o.kills = 6;
    o.seed = 7;
    std::ostringstream log;
    o.log = &log;
    const CrashReport r = run_crash_test(o);
    std::string problems;
    for (const auto& p : r.problems) problems += p + "\n";
    EXPECT_TRUE(r.problems.empty()) << problems << "\n" << log.str();
    EXPECT_EQ(r.kills, o.kills) << log.str();
    EXPECT_GT(r.changes_acknowledged, 0u);
}

}  // namespace
}  // namespace lumra::e2e
