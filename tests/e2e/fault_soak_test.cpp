// A short fault soak of each redundant mode: random pulls, re-inserts, replacements, delays and
// read errors within the group's redundancy, with every acknowledged block read back intact.
#include <gtest/gtest.h>

#include <sstream>

#include "fault_soak.h"

namespace lumra::e2e {
namespace {

struct SoakCase {
    Mode mode;
    size_t redundancy;
};

void PrintTo(const SoakCase& c, std::ostream* os) { *os << c.mode.name; }

class FaultSoak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(FaultSoak, AcknowledgedDataSurvivesRandomFaultsWithinRedundancy) {
    FreshHost host;
    SoakOptions o;
    o.mode = GetParam().mode;
    o.redundancy = GetParam().redundancy;
    o.faults = 12;
    o.seed = std::hash<std::string>{}(o.mode.name);
    o.vd_mib = 16;
    // Members pulled while another one rebuilds; replaced drives put back stand in again later.
    o.pull_while_rebuilding = true;
    o.reuse_replaced_drives = true;
    std::ostringstream log;
    o.log = &log;
    const SoakReport r = run_soak(o);
    std::string problems;
    for (const auto& p : r.problems) problems += p + "\n";
    EXPECT_TRUE(r.problems.empty()) << problems << "\n" << log.str();
    EXPECT_EQ(r.faults, o.faults) << log.str();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.blocks_corrupt, 0u);
    EXPECT_EQ(r.blocks_lost, 0u);
    EXPECT_GT(r.blocks_checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultSoak,
                         ::testing::Values(SoakCase{{"RAID1", 2, 1, true}, 1},
                                           SoakCase{{"RAID5", 3, 2, true}, 1},
                                           SoakCase{{"RAID6", 4, 2, true}, 2},
                                           SoakCase{{"RAID10", 4, 2, true}, 1}),
                         [](const auto& info) { return std::string(info.param.mode.name); });

}  // namespace
}  // namespace lumra::e2e
