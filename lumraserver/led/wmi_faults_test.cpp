// What the LED code answers when WMI misbehaves: a call that hangs, a RequestResponse that
// fails, an instance that is missing. Every COM object is released afterwards (LedHost checks).
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <lumrasim/bmc.h>
#include <lumrasim/faults.h>

#include "lumraserver/led/led_conf_reader.h"
#include "lumraserver/led/led_manager.h"
#include "lumraserver/led/led_test_support.h"
#include "lumraserver/led/wmi_sysinfo.h"
#include "lumraserver/platform/pci_location.h"
#include "lumraserver/platform/platform_test_support.h"

namespace lumra::test {
namespace {

class WmiFaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::bmc::clear();
        luapi::LedConfig conf;
        conf.set_vendor("Dell Inc.");
        manager.set_config(conf);
    }
    void TearDown() override { sim::faults::clear(); }

    // The first NVMe drive of the default machine: bay 0, slot 0 on the backplane.
    static PdLedInfo drive(int32_t state) {
        PdLedInfo info;
        info.controller_location = pci_location(0, 0x31, 0, 0);
        info.state = state;
        return info;
    }

    LedHost host;
    LumraLedManager manager{host.kernel};
};

TEST_F(WmiFaultsTest, AFailingRequestResponseLeavesTheStateUnsetAndTheNextOneWorks) {
    // Every WBEM failure the provider may give: the request is lost, logged, and the
    // connection is closed, so the next request starts afresh.
    for (uint32_t code = 0x80041001u; code <= 0x8004100Au; ++code) {
        sim::bmc::clear();
        host.log.clear();
        const int rule = sim::faults::add({{"point", "wmi.ExecMethod"},
                                           {"match", {{"netfn", 0x30}}},
                                           {"action", {{"fail", code}}}});
        manager.update_pd_led(drive(luapi::PDS_FAILED));
        EXPECT_EQ(sim::faults::fired(rule), 1u) << std::hex << code;
        EXPECT_TRUE(sim::bmc::drive_states().empty()) << std::hex << code;
        EXPECT_TRUE(host.log.has("error Unable to find the bay and slot of device 31:00.0"))
            << std::hex << code << host.log.text();
        // The manager still records the request.
        EXPECT_EQ(manager.dev_patterns_snapshot().at(drive(0).controller_location),
                  luapi::LP_FAILURE);
    }
    manager.update_pd_led(drive(luapi::PDS_FAILED));
    ASSERT_EQ(sim::bmc::drive_states().size(), 1u) << host.log.text();
    EXPECT_EQ(sim::bmc::drive_states()[0].code, 0x22);

    // A failure of the set request itself, after the map answered.
    sim::bmc::clear();
    host.log.clear();
    sim::faults::add({{"point", "wmi.ExecMethod"},
                      {"match", {{"netfn", 0x30}}},
                      {"nth", 2},
                      {"action", {{"fail", 0x80041004u}}}});
    manager.locate_pd(drive(luapi::PDS_ONLINE));
    EXPECT_TRUE(sim::bmc::drive_states().empty());
    EXPECT_TRUE(host.log.has("error Unable to set the drive state of device 31:00.0"))
        << host.log.text();
}

// A map reply too short to hold the bay and slot names no drive: nothing is set, least of all
// the drive of the bay and slot that the missing bytes would read as.
TEST_F(WmiFaultsTest, AShortMapReplySetsNoDriveState) {
    PdLedInfo third = drive(luapi::PDS_FAILED);
    third.controller_location = pci_location(0, 0x33, 0, 0);  // bay 0, slot 2
    // Answers of the completion code only, of the bay without the slot.
    for (const int bytes : {1, 9}) {
        sim::bmc::clear();
        host.log.clear();
        const int rule = sim::faults::add({{"point", "wmi.ExecMethod"},
                                           {"match", {{"netfn", 0x30}}},
                                           {"count", 1},
                                           {"action", {{"short", bytes}}}});
        manager.update_pd_led(third);
        EXPECT_EQ(sim::faults::fired(rule), 1u) << bytes;
        EXPECT_TRUE(sim::bmc::drive_states().empty()) << bytes;
        EXPECT_TRUE(host.log.has("error Unable to find the bay and slot of device 33:00.0"))
            << bytes << host.log.text();
    }
    manager.update_pd_led(third);
    ASSERT_EQ(sim::bmc::drive_states().size(), 1u) << host.log.text();
    EXPECT_EQ(sim::bmc::drive_states()[0].bay, 0);
    EXPECT_EQ(sim::bmc::drive_states()[0].slot, 2);
}

// A provider that reports more reply bytes than it returns: the bytes it did not return name no
// bay or slot (taken for zeros, they would set the drive state of bay 0, slot 0).
TEST_F(WmiFaultsTest, AReplyHoldingLessThanItReportsSetsNoDriveState) {
    PdLedInfo third = drive(luapi::PDS_FAILED);
    third.controller_location = pci_location(0, 0x33, 0, 0);  // bay 0, slot 2
    struct Case {
        int holds;
        int reports;
    } cases[] = {{1, 20}, {8, 20}, {9, 20}, {9, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.holds) + " of " + std::to_string(c.reports));
        sim::bmc::clear();
        host.log.clear();
        const int rule =
            sim::faults::add({{"point", "wmi.ExecMethod"},
                              {"match", {{"netfn", 0x30}}},
                              {"count", 1},
                              {"action", {{"short", c.holds}, {"reported", c.reports}}}});
        manager.update_pd_led(third);
        EXPECT_EQ(sim::faults::fired(rule), 1u);
        EXPECT_TRUE(sim::bmc::drive_states().empty());
        EXPECT_TRUE(host.log.has("error Unable to find the bay and slot of device 33:00.0"))
            << host.log.text();
    }
    manager.update_pd_led(third);
    ASSERT_EQ(sim::bmc::drive_states().size(), 1u) << host.log.text();
    EXPECT_EQ(sim::bmc::drive_states()[0].bay, 0);
    EXPECT_EQ(sim::bmc::drive_states()[0].slot, 2);
}

TEST_F(WmiFaultsTest, AFailingEnableCommandLeavesTheConfigurationApplied) {
    sim::faults::add({{"point", "wmi.ExecMethod"}, {"action", {{"fail", 0x80041001u}}}});
    luapi::LedConfig conf;
    conf.set_vendor("Sim Systems");
    conf.set_enabled_cmd("ipmitool raw 0x30 0xd5 0x01 0x02");
    manager.set_config(conf);
    EXPECT_TRUE(host.log.has("debug Send IPMI raw command failed. rc = -1, ccode = 0"))
        << host.log.text();
    EXPECT_TRUE(host.log.has("info LED config enabled"));
    EXPECT_TRUE(sim::bmc::requests().empty());
    EXPECT_EQ(manager.config_snapshot().vendor, "Sim Systems");
}

TEST_F(WmiFaultsTest, AMissingIpmiInstanceSendsNothing) {
    const int rule = sim::faults::add({{"point", "wmi.Next"},
                                       {"match", {{"class", "Microsoft_IPMI"}}},
                                       {"count", 0},
                                       {"action", "drop"}});
    manager.update_pd_led(drive(luapi::PDS_FAILED));
    EXPECT_GE(sim::faults::fired(rule), 1u);
    EXPECT_TRUE(sim::bmc::requests().empty());
    EXPECT_TRUE(sim::bmc::drive_states().empty());
    // The server type is process-wide: asked here, or known from an earlier test.
    EXPECT_TRUE(host.log.has("debug Unable to issue IPMI command GetSystemInfo") ||
                host.log.has("error Unable to find the bay and slot of device 31:00.0"))
        << host.log.text();

    sim::faults::remove(rule);
    manager.update_pd_led(drive(luapi::PDS_REBUILD));
    ASSERT_EQ(sim::bmc::drive_states().size(), 1u) << host.log.text();
    EXPECT_EQ(sim::bmc::drive_states()[0].code, 0x12);
}

TEST_F(WmiFaultsTest, AMissingSystemInstanceSelectsNoDescription) {
    sim::faults::add({{"point", "wmi.Next"},
                      {"match", {{"class", "Win32_ComputerSystem"}}},
                      {"count", 0},
                      {"action", "drop"}});
    std::string vendor = "unchanged";
    EXPECT_EQ(get_sysinfo("sys_vendor", vendor), 0);
    EXPECT_EQ(vendor, "unchanged");
    luapi::LedConfig conf;
    EXPECT_NE(manager.load_config(conf), 0);
    EXPECT_TRUE(host.log.has("info Not a LED supported vendor \"\"")) << host.log.text();
    EXPECT_EQ(conf.vendor(), "");
}

TEST_F(WmiFaultsTest, AHangingRequestHoldsTheDriveRequestUntilItEnds) {
    // The backplane's map request hangs in the provider.
    const int rule = sim::faults::add(
        {{"point", "wmi.ExecMethod"}, {"match", {{"netfn", 0x30}}}, {"action", {{"hang", true}}}});
    std::atomic<bool> done{false};
    std::thread requester([&] {
        manager.update_pd_led(drive(luapi::PDS_FAILED));
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return sim::faults::fired(rule) >= 1; }));
    // Waits are infinite: the request stays in the provider while the rule holds, and a
    // second request queues behind it on the manager's mutex.
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        manager.locate_pd(drive(luapi::PDS_ONLINE));
        second_done = true;
    });
    EXPECT_FALSE(done);
    EXPECT_TRUE(sim::bmc::drive_states().empty());
    sim::faults::remove(rule);
    requester.join();
    second.join();
    EXPECT_TRUE(done && second_done);
    const auto states = sim::bmc::drive_states();
    ASSERT_EQ(states.size(), 2u) << host.log.text();
    EXPECT_EQ(states[0].code, 0x22);
    EXPECT_EQ(states[1].code, 0x0A);
}

TEST_F(WmiFaultsTest, AHangingSystemQueryHoldsTheSelectionUntilItEnds) {
    const int rule = sim::faults::add({{"point", "wmi.Next"},
                                       {"match", {{"class", "Win32_ComputerSystem"}}},
                                       {"action", {{"hang", true}}}});
    std::atomic<int> rc{1};
    luapi::LedConfig conf;
    std::thread loader([&] { rc = manager.load_config(conf); });
    ASSERT_TRUE(eventually([&] { return sim::faults::fired(rule) >= 1; }));
    EXPECT_EQ(rc, 1);
    sim::faults::remove(rule);
    loader.join();
    EXPECT_EQ(rc, 0) << host.log.text();
    EXPECT_EQ(conf.product(), "PowerEdge R750");
}

}  // namespace
}  // namespace lumra::test
