// Moving the default machine's NVMe controllers between the system driver and the product driver.
#include "driver_switch.h"

#include <gtest/gtest.h>
#include <lumrasim/process.h>

#include "disk_enum.h"
#include "platform_test_support.h"

namespace {

// The tests address the simulated machine's controllers by number through this.
std::string nqn_of(int n) { return "nqn.2024-01.org.example.lumrasim:nvme" + std::to_string(n); }

// Each test gets its own simulated host. The constructor body runs once host_ and log_ exist, so a
// test starts with an empty command log. The destructor clears injected faults even when a failed
// ASSERT leaves the test early.
class DriverSwitchTest : public ::testing::Test {
protected:
    DriverSwitchTest() { lumra::sim::process::clear_command_log(); }
    ~DriverSwitchTest() override { lumra::sim::faults::clear(); }

    static std::vector<std::string> commands() {
        std::vector<std::string> lines;
        for (const auto& entry : lumra::sim::process::command_log()) lines.push_back(entry["line"]);
        return lines;
    }
    // Looks only among controllers on the product driver, so an unknown NQN also gives false.
    static bool bound(const std::string& nqn) {
        std::string path;
        return lumra_os_nvme_get_path(nqn, path, true) == 0;
    }

    lumra::sim::TempHost host_;
    lumra::test::LogCapture log_;
};

// Order matters in the comparisons: the first three run before the switch, the last one after it.
const std::vector<std::string> kSwitchCommands = {
    "diskperf.exe -N >nul 2>&1", "taskkill /F /IM taskmgr* >nul 2>&1",
    "taskkill /F /IM wmiapsrv* >nul 2>&1", "diskperf.exe -Y >nul 2>&1"};

TEST_F(DriverSwitchTest, BindAndUnbindMoveTheController) {
    ASSERT_EQ(lumra_os_nvme_bind(nqn_of(0)), 0) << log_.text();
    EXPECT_EQ(commands(), kSwitchCommands);
    EXPECT_TRUE(lumra::sim::process::disk_counters_on());
    EXPECT_TRUE(bound(nqn_of(0)));
    EXPECT_TRUE(log_.has("debug bind " + nqn_of(0) + " done"));
    std::set<std::string> nvme_disks;
    lumra_os_enum_disks(nvme_disks, false, true);
    EXPECT_EQ(nvme_disks.size(), 5u) << "the bound controller's disk is gone";

    // Emptied so that the next comparison sees the unbind's commands alone.
    lumra::sim::process::clear_command_log();
    ASSERT_EQ(lumra_os_nvme_unbind(nqn_of(0)), 0) << log_.text();
    EXPECT_EQ(commands(), kSwitchCommands);
    EXPECT_FALSE(bound(nqn_of(0)));
    nvme_disks.clear();
    lumra_os_enum_disks(nvme_disks, false, true);
    EXPECT_EQ(nvme_disks.size(), 6u);
}

// All three calls end at the path lookup, before switch_with_commands, which is why the command
// log stays empty.
TEST_F(DriverSwitchTest, NothingToDoRunsNoCommand) {
    ASSERT_EQ(lumra_os_nvme_bind(nqn_of(1)), 0);
    lumra::sim::process::clear_command_log();
    log_.clear();
    EXPECT_EQ(lumra_os_nvme_bind(nqn_of(1)), 0);
    EXPECT_TRUE(log_.has("debug nqn " + nqn_of(1) + " binded to lumra"));
    EXPECT_EQ(lumra_os_nvme_bind("nqn.none"), -2);
    EXPECT_TRUE(log_.has("error Failed to get devpath of nqn nqn.none"));
    EXPECT_EQ(lumra_os_nvme_unbind(nqn_of(2)), -2) << "nvme2 is not bound";
    EXPECT_TRUE(commands().empty());
}

// The injected error 5 appears only in the log; the caller gets -22, as for other install
// failures. The full command list shows that the counters are turned on again after a failure.
TEST_F(DriverSwitchTest, FailedInstallIsReportedAndTheCommandsStillRun) {
    ASSERT_GT(lumra::sim::faults::add({{"point", "win32.DiInstallDevice"}, {"action", {{"fail", 5}}}}), 0);
    EXPECT_EQ(lumra_os_nvme_bind(nqn_of(2)), -22);
    EXPECT_TRUE(log_.has("error DiInstallDevice failed: 5")) << log_.text();
    EXPECT_TRUE(log_.has("error bind " + nqn_of(2) + " failed"));
    EXPECT_EQ(commands(), kSwitchCommands);
    EXPECT_FALSE(bound(nqn_of(2)));
}

TEST_F(DriverSwitchTest, UnusedControllersAreGivenBack) {
    for (int n : {0, 1, 2}) ASSERT_EQ(lumra_os_nvme_bind(nqn_of(n)), 0);

    // nvme2 does not answer its Identify now: it may be a configured member, so it stays. The
    // cleanup identifies the bound controllers in path order, two queries each.
    std::string nvme2_path;
    ASSERT_EQ(lumra_os_nvme_get_path(nqn_of(2), nvme2_path, true), 0);
    std::set<std::string> bound_paths;
    lumra_os_nvme_list(bound_paths, true);
    // The set is sorted by path, in the same order the cleanup walks it, so the index tells how
    // many controllers are identified before nvme2.
    const auto position = std::distance(bound_paths.begin(), bound_paths.find(nvme2_path));
    // Hits the first of nvme2's two queries: at position 0 that is query 1, at position 2 it is
    // query 5.
    ASSERT_GT(lumra::sim::faults::add({{"point", "ioctl.0x2D1400"},
                                       {"match", {{"data_type", 1}}},
                                       {"nth", 2 * position + 1},
                                       {"action", {{"fail", 21}}}}),
              0);
    lumra::sim::process::clear_command_log();
    // nvme0 is configured and stays, nvme1 is not and goes, nvme2 cannot be identified and stays.
    // The second identifier matches no controller and has no effect.
    EXPECT_EQ(lumra_os_nvme_unbind_unused({nqn_of(0), "naa.5FFFFFF000000000"}), 0);
    lumra::sim::faults::clear();

    EXPECT_TRUE(bound(nqn_of(0)));
    EXPECT_FALSE(bound(nqn_of(1)));
    EXPECT_TRUE(bound(nqn_of(2)));
    EXPECT_TRUE(commands().empty()) << "the start-up cleanup runs no command";
}

TEST_F(DriverSwitchTest, UnbindByPath) {
    ASSERT_EQ(lumra_os_nvme_bind(nqn_of(3)), 0);
    std::string path;
    ASSERT_EQ(lumra_os_nvme_get_path(nqn_of(3), path, true), 0);
    EXPECT_EQ(lumra_os_nvme_unbind_path(nqn_of(3), path), 0);
    EXPECT_FALSE(bound(nqn_of(3)));
    EXPECT_TRUE(log_.has("debug unbind " + nqn_of(3) + " done"));
    // No device has this path, so opening it fails and that error comes back before any driver is
    // looked at.
    EXPECT_EQ(lumra_os_nvme_switch_driver(lumra::utf8_to_wide("\\\\?\\pci#none#{2accfe60-c130-11d2-b082-00a0c91efb8b}"), false), -2);
}

}  // namespace
