/*
 * Runs the manager against a simulated PCI host and BMC, and checks what it did in the registers,
 * the snapshots, the log and the requests the BMC received. The tests build managers directly
 * instead of through instance(), so no patterns or slots carry over from one to the next. Most
 * follow one path: register slots or apply a configuration, send a drive state, then read the
 * indicators back. The others cover the Dell path, the enable command, destruction and the lighter
 * thread.
 */
#include "lumraserver/led/led_manager.h"

#include <chrono>

#include <gtest/gtest.h>

#include <lumrasim/bmc.h>

#include "lumraserver/led/dell_backplane.h"
#include "lumraserver/led/led_conf_reader.h"
#include "lumraserver/led/led_test_support.h"
#include "lumraserver/led/slot_indicators_test_support.h"
#include "lumraserver/platform/pci_device.h"
#include "lumraserver/platform/pci_location.h"

namespace lumra::test {
namespace {

class LedManagerTest : public ::testing::Test {
  protected:
    Indicators indicators(uint64_t location) const { return slot_indicators(location, host.kernel); }
    // Reads the control byte from the device itself, so a check covers the write and not just the
    // manager's record.
    uint8_t npem(uint64_t location) const {
        return PciDevice(location, host.kernel).read8(kNpemControl);
    }
    // One drive with three addresses: its slot, its controller at 0000:31:00.0 and its serial. The
    // tests pick the address in use through the slot argument and the configured vendor.
    static PdLedInfo drive(uint64_t slot, int32_t state, bool hotspare = false) {
        PdLedInfo info;
        info.slot_location = slot;
        info.controller_location = pci_location(0, 0x31, 0, 0);
        info.devpath = "SERIAL-1";
        info.state = state;
        info.hotspare = hotspare;
        return info;
    }

    // Each test starts as a new process would: no requests seen, the server type not known.
    void SetUp() override {
        // The request record and the known server type live outside the manager. Left over from an
        // earlier test, they would change the request counts checked below.
        sim::bmc::clear();
        dell_forget_server_type();
    }

    // A member, so it outlives the manager a test makes as a local; that manager's destructor
    // still writes registers through host.kernel.
    LedHost host;
};

// Power comes first, attention second, both as two-bit codes: 1 on, 2 blinking, 3 off. The
// attention byte 0xC0 reads as 3 here.
constexpr Indicators kOff{3, 3};
// Power off and attention on: the byte 0x40 has the code 1 in its top two bits.
constexpr Indicators kFailure{3, 1};
constexpr Indicators kLocateBuiltin{1, 3};

TEST_F(LedManagerTest, DefaultsAndSlotRegistration) {
    LumraLedManager manager(host.kernel);
    const LedRuntimeConfig config = manager.config_snapshot();
    EXPECT_EQ(config.reset_pattern, luapi::LP_NORMAL);
    // The built-in configuration has no entry for a missing drive; the next test shows that such a
    // drive reads as off, off.
    EXPECT_EQ(config.pattern.count(luapi::LP_MISSING), 0u);
    EXPECT_EQ(config.pwr_state.at(luapi::LS_OFF), 3u);
    EXPECT_EQ(config.attn_state.at(luapi::LS_BLINK), 0x80u);

    // Port 2 alone gets a slot number. The -1 given for the others leaves their number as it was,
    // which for a new slot is also -1.
    for (uint32_t n = 1; n <= 6; ++n) manager.add_pcie_slot(port(n), n == 2 ? 7 : -1);
    const LedRuntimeConfig after = manager.config_snapshot();
    const LedSlot& indicator_slot = after.slots.at(port(2));
    EXPECT_TRUE(indicator_slot.supported);
    EXPECT_TRUE(indicator_slot.regs_loaded);
    EXPECT_EQ(indicator_slot.slot, 7);
    // This kSlotControl is the register's offset in configuration space, while the constant of
    // that name in led_slots.cpp counts from the start of the PCI Express capability.
    EXPECT_EQ(indicator_slot.attn_offset, kSlotControl);
    // The power field is in bits 8 and 9 of the 16-bit register, so it is reached as the two low
    // bits of the next byte.
    EXPECT_EQ(indicator_slot.pwr_offset, kSlotControl + 1);
    EXPECT_EQ(indicator_slot.pwr_mask, 0x03u);
    EXPECT_EQ(indicator_slot.attn_mask, 0xC0u);
    EXPECT_TRUE(after.slots.at(port(5)).npem);
    EXPECT_TRUE(after.slots.at(port(5)).supported);
    EXPECT_EQ(npem(port(5)), 0x05);  // the probe writes the normal NPEM pattern
    // The port is registered all the same: an unsupported slot stays in the map, and requests for
    // it are refused later.
    EXPECT_FALSE(after.slots.at(port(6)).supported);

    int32_t slot = 0;
    EXPECT_EQ(manager.slot_of_bdf(port(2), slot), 0);
    EXPECT_EQ(slot, 7);
    // The slot variable still holds 7 from the call before, so the -1 below proves that a failed
    // lookup overwrites it.
    EXPECT_EQ(manager.slot_of_bdf(port(9), slot), -2);
    EXPECT_EQ(slot, -1);
    // Port 1 is registered but has no number, and this overload answers -1 for that just as it
    // does for an unknown location.
    EXPECT_EQ(manager.slot_of_bdf(port(1)), -1);
}

TEST_F(LedManagerTest, DriveStatesShowTheirPatternsInTheRegisters) {
    LumraLedManager manager(host.kernel);
    for (uint32_t n = 1; n <= 6; ++n) manager.add_pcie_slot(port(n), static_cast<int32_t>(n));

    struct Case {
        int32_t state;
        bool hotspare;
        Indicators expected;
    };
    // The cases run in order on one slot, so each also shows that the pattern before it is
    // replaced. The good drive appears twice: the hotspare flag alone turns off, off into blinking
    // power, code 2.
    const Case cases[] = {
        {luapi::PDS_FAILED, false, kFailure},
        {luapi::PDS_UNCONFIGURED_BAD, false, kFailure},
        {luapi::PDS_REBUILD, false, {1, 1}},
        {luapi::PDS_UNCONFIGURED_GOOD, true, {2, 3}},
        {luapi::PDS_UNCONFIGURED_GOOD, false, kOff},
        {luapi::PDS_MISSING, false, kOff},  // no missing entry: off, off
        {luapi::PDS_ONLINE, false, kOff},
    };
    for (const auto& c : cases) {
        manager.update_pd_led(drive(port(1), c.state, c.hotspare));
        EXPECT_EQ(indicators(port(1)), c.expected) << c.state;
    }
    // Locate goes to a second slot, so the record of port 1 stays as the last case left it.
    manager.locate_pd(drive(port(2), luapi::PDS_ONLINE));
    EXPECT_EQ(indicators(port(2)), kLocateBuiltin);
    EXPECT_TRUE(host.log.has("info Set slot 2 LED (0000:30:02.0) to pattern locate"))
        << host.log.text();

    // NPEM slots get the NPEM control byte only.
    manager.update_pd_led(drive(port(5), luapi::PDS_FAILED));
    // 0x11 is the enable bit 0x01 with the failure bit 0x10; the locate value below swaps that bit
    // for 0x08.
    EXPECT_EQ(npem(port(5)), 0x11);
    manager.locate_pd(drive(port(5), luapi::PDS_ONLINE));
    EXPECT_EQ(npem(port(5)), 0x09);

    // A slot without indicators and an unknown slot are refused and leave the others alone.
    manager.update_pd_led(drive(port(6), luapi::PDS_FAILED));
    EXPECT_TRUE(host.log.has(
        "warning BDF (0000:30:06.0) led is not supported, skip update led state with failure"));
    manager.update_pd_led(drive(port(9), luapi::PDS_FAILED));
    EXPECT_TRUE(host.log.has(
        "warning BDF (0000:30:09.0) not found in map, skip update led state with failure"));
    // The refusal comes before the pattern is recorded. A recorded one would be applied again with
    // every later request.
    EXPECT_EQ(manager.slot_patterns_snapshot().count(port(6)), 0u);

    // A drive without a slot is recorded by serial; its reset removes the record.
    manager.update_pd_led(drive(~uint64_t{0}, luapi::PDS_FAILED));
    // The all-ones location means no slot, so the request is kept under the drive's devpath,
    // SERIAL-1.
    EXPECT_EQ(manager.serial_patterns_snapshot().at("SERIAL-1"), luapi::LP_FAILURE);
    EXPECT_TRUE(host.log.has("info Set slot N/A LED (SERIAL-1) to pattern failure"));
    manager.reset_pd_led(drive(~uint64_t{0}, luapi::PDS_FAILED));
    EXPECT_EQ(manager.serial_patterns_snapshot().count("SERIAL-1"), 0u);

    // A drive that goes away turns its slot back to normal and drops the record.
    manager.reset_pd_led(drive(port(2), luapi::PDS_ONLINE));
    // Both halves matter: the register must be written back to off, and the record must go, or the
    // next refresh would light the slot again.
    EXPECT_EQ(indicators(port(2)), kOff);
    EXPECT_EQ(manager.slot_patterns_snapshot().count(port(2)), 0u);
}

TEST_F(LedManagerTest, EveryRequestRelightsTheRecordedSlots) {
    LumraLedManager manager(host.kernel);
    // All three ports are registered, but port 3 gets no request in this test, which is what sets
    // it apart below.
    for (uint32_t n = 1; n <= 3; ++n) manager.add_pcie_slot(port(n), -1);
    manager.update_pd_led(drive(port(1), luapi::PDS_FAILED));
    // Someone else changes slot 1's indicators; the next request on slot 2 writes slot 1 again.
    PciDevice(port(1), host.kernel).write8(kSlotControl, 0x00 | 0x3F);
    manager.locate_pd(drive(port(2), luapi::PDS_ONLINE));
    // The write above cleared the top two bits of the attention byte. Reading code 1 again proves
    // that the request for port 2 also applied the pattern recorded for port 1.
    EXPECT_EQ(indicators(port(1)), kFailure);
    EXPECT_EQ(indicators(port(2)), kLocateBuiltin);
    // A registered slot that never had a request is not written.
    PciDevice(port(3), host.kernel).write8(kSlotControl, 0x7F);
    manager.locate_pd(drive(port(2), luapi::PDS_ONLINE));
    // 0x7F has 01 in its top two bits, so code 1 is the value put there by hand. A refresh goes
    // through the recorded patterns and not through the registered slots, so it survives.
    EXPECT_EQ(indicators(port(3)).attn, 1u);
}

TEST_F(LedManagerTest, AppliedConfigurationChoosesValuesPatternsAndSlots) {
    LumraLedManager manager(host.kernel);
    luapi::LedConfig conf;
    conf.set_vendor("Sim Systems");
    // With the offset 1 the first address, at index 0, is expected to become slot 1.
    conf.set_slot_id_offset(1);
    conf.set_use_conf_addr(true);
    conf.set_use_conf_pattern(true);
    conf.set_init_all_led(true);
    for (uint32_t n = 1; n <= 4; ++n) {
        // The addresses and their domains are parallel lists, matched by position; the fifth
        // address below has no partner on purpose.
        conf.add_led_bdf(static_cast<uint32_t>(port(n)));
        conf.add_led_domain(0);
    }
    conf.add_led_bdf(static_cast<uint32_t>(port(5)));  // no domain entry: skipped
    (*conf.mutable_pwr_state())[luapi::LS_OFF] = 3;
    (*conf.mutable_pwr_state())[luapi::LS_ON] = 1;
    (*conf.mutable_pwr_state())[luapi::LS_BLINK] = 2 | 0x04;  // a bit outside the power field
    (*conf.mutable_attn_state())[luapi::LS_OFF] = 0xC0;
    (*conf.mutable_attn_state())[luapi::LS_ON] = 0x40;
    (*conf.mutable_attn_state())[luapi::LS_BLINK] = 0x80;
    // Puts the power state first and the attention state second, the order in which apply_pattern
    // reads a configured pair.
    auto pair = [](luapi::LedState p, luapi::LedState a) {
        luapi::LedPairState s;
        s.set_pwr(p);
        s.set_attn(a);
        return s;
    };
    (*conf.mutable_pattern())[luapi::LP_NORMAL] = pair(luapi::LS_OFF, luapi::LS_OFF);
    (*conf.mutable_pattern())[luapi::LP_FAILURE] = pair(luapi::LS_BLINK, luapi::LS_ON);
    (*conf.mutable_pattern())[luapi::LP_MISSING] = pair(luapi::LS_OFF, luapi::LS_BLINK);
    conf.set_enabled_cmd("null");
    manager.set_config(conf);

    const LedRuntimeConfig applied = manager.config_snapshot();
    // Five addresses were given, and the one without a domain makes no slot.
    EXPECT_EQ(applied.slots.size(), 4u);
    EXPECT_EQ(applied.slots.at(port(1)).slot, 1);
    EXPECT_EQ(applied.reset_pattern, luapi::LP_NONE);
    // The 4 is the position of the fifth address counted from zero, not a slot number.
    EXPECT_TRUE(host.log.has("warning LED slot 4 has no PCI domain, skipped")) << host.log.text();
    EXPECT_FALSE(host.log.has("info LED config enabled"));
    // Port 4 has had no drive request yet, so its indicators can only come from applying the
    // configuration.
    EXPECT_EQ(indicators(port(4)), kOff);  // init_all_led

    manager.update_pd_led(drive(port(1), luapi::PDS_FAILED));
    // Blinking power is configured as 2 | 0x04 = 6, and the mask 0x03 leaves 2. The extra bit
    // never reaches the register.
    EXPECT_EQ(indicators(port(1)), (Indicators{2, 1}));
    manager.update_pd_led(drive(port(1), luapi::PDS_MISSING));
    // The configuration does list the missing pattern: power off is 3, and attention blinking,
    // 0x80, reads as 2.
    EXPECT_EQ(indicators(port(1)), (Indicators{3, 2}));
    // Patterns the configuration does not list read as off, off.
    manager.update_pd_led(drive(port(2), luapi::PDS_REBUILD));
    EXPECT_EQ(indicators(port(2)), kOff);
    EXPECT_TRUE(host.log.has("info Set slot 1 LED (0000:30:01.0) to pattern missing"));

    // A second configuration with fewer slots keeps the earlier ones.
    luapi::LedConfig fewer;
    // One address, for a slot that is already known, so a count of four below can only mean that
    // the earlier slots were kept.
    fewer.add_led_bdf(static_cast<uint32_t>(port(2)));
    fewer.add_led_domain(0);
    fewer.set_reset_pattern_before_set("none");
    manager.set_config(fewer);
    EXPECT_EQ(manager.config_snapshot().slots.size(), 4u);
    EXPECT_EQ(manager.config_snapshot().reset_pattern, luapi::LP_NORMAL);
    manager.clear_config();
    EXPECT_TRUE(host.log.has("info LED config cleared"));
    // Clearing the configuration leaves the indicators alone: port 1 still shows the missing
    // pattern.
    EXPECT_EQ(indicators(port(1)), (Indicators{3, 2}));
}

// With this vendor a drive is lit through the BMC by its own PCI address, so the checks look at
// device records and requests instead of slot registers.
TEST_F(LedManagerTest, ADellConfigurationAddressesTheDriveItself) {
    LumraLedManager manager(host.kernel);
    luapi::LedConfig conf;
    conf.set_vendor("Dell Inc.");
    manager.set_config(conf);
    manager.add_pcie_slot(port(6), -1);
    EXPECT_TRUE(manager.config_snapshot().slots.at(port(6)).supported);  // whatever the hardware

    // The drive does have a slot location. The empty slot record below shows that the Dell path
    // passes over it and uses the controller's address.
    const PdLedInfo info = drive(port(1), luapi::PDS_FAILED);
    manager.update_pd_led(info);
    EXPECT_TRUE(manager.slot_patterns_snapshot().empty());
    EXPECT_EQ(manager.dev_patterns_snapshot().at(info.controller_location), luapi::LP_FAILURE);
    EXPECT_TRUE(host.log.has("info Set dev N/A LED (0000:31:00.0) to pattern failure"))
        << host.log.text();
    // The BMC saw the server-type query, the map of 0000:31:00.0 (server type 0x20: operation
    // 0x17) and the failure state (0x22) for bay 0, slot 0.
    const auto requests = sim::bmc::requests();
    ASSERT_EQ(requests.size(), 3u) << host.log.text();
    EXPECT_EQ(requests[0].netfn, 0x06);
    EXPECT_EQ(requests[0].cmd, 0x59);
    EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{0x00, 0xDD, 0x02, 0x00}));
    // Kept so that the check after the reset counts just the requests the reset adds.
    const size_t asked = requests.size();
    EXPECT_EQ(requests[1].netfn, 0x30);
    EXPECT_EQ(requests[1].cmd, 0xD5);
    // The last two bytes carry the address asked for: bus 0x31, then 0x00 for device 0, function
    // 0.
    EXPECT_EQ(requests[1].data, (std::vector<uint8_t>{0x01, 0x17, 0x06, 0, 0, 0, 0x31, 0x00}));
    EXPECT_EQ(requests[2].data.size(), 20u);
    EXPECT_EQ(requests[2].data[1], 0x14);
    const auto states = sim::bmc::drive_states();
    ASSERT_EQ(states.size(), 1u);
    // 0x22 is what dell_drive_state gives for the failure pattern.
    EXPECT_EQ(states[0].code, 0x22);
    manager.reset_pd_led(info);
    // The reset must drop the record after sending the normal state, which is 0x02 below.
    EXPECT_TRUE(manager.dev_patterns_snapshot().empty());
    // The server type is asked once: the reset sends the map and the normal state only.
    EXPECT_EQ(sim::bmc::requests().size(), asked + 2);
    EXPECT_EQ(sim::bmc::drive_states().back().code, 0x02);

    // A device the backplane does not know gets no set request.
    PdLedInfo unknown = info;
    unknown.controller_location = pci_location(0, 0x60, 0, 0);
    manager.locate_pd(unknown);
    // The two states are the failure and the reset from before; the locate request for bus 0x60
    // added none.
    EXPECT_EQ(sim::bmc::drive_states().size(), 2u);
    EXPECT_TRUE(host.log.has("error Unable to find the bay and slot of device 60:00.0"))
        << host.log.text();
}

TEST_F(LedManagerTest, TheEnableCommandReachesTheBmcRequestByRequest) {
    LumraLedManager manager(host.kernel);
    luapi::LedConfig conf;
    // The three commands differ on purpose: hexadecimal and decimal numbers, a separator with and
    // without spaces, and a last one without the leading ipmitool.
    conf.set_enabled_cmd(
        "ipmitool raw 0x30 0xd5 0x01 0x02 && ipmitool raw 48 213 1&&raw 0x0A 0x0B");
    manager.set_config(conf);
    const auto requests = sim::bmc::requests();
    ASSERT_EQ(requests.size(), 3u) << host.log.text();
    EXPECT_EQ(requests[0].netfn, 0x30);
    EXPECT_EQ(requests[0].cmd, 0xD5);
    EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_EQ(requests[0].responder, 0x20);
    // 48 in decimal is 0x30, so the second command goes to the same network function as the first.
    EXPECT_EQ(requests[1].netfn, 0x30);
    EXPECT_EQ(requests[1].data, (std::vector<uint8_t>{0x01}));
    EXPECT_EQ(requests[2].netfn, 0x0A);
    // The last command has just a network function and a command number, so its data is empty
    // rather than an error.
    EXPECT_TRUE(requests[2].data.empty());
    EXPECT_TRUE(host.log.has("info LED config enabled"));
}

// Not a fixture test: it needs a host made with another argument than the fixture's, so it also
// has to clear the BMC record and the server type itself.
TEST(LedManagerNoBmc, RequestsFailInTheLogOnly) {
    LedHost host("pci-led-box");
    sim::bmc::clear();
    dell_forget_server_type();
    LumraLedManager manager(host.kernel);
    luapi::LedConfig conf;
    conf.set_vendor("Dell Inc.");
    conf.set_enabled_cmd("ipmitool raw 0x30 0x01");
    manager.set_config(conf);
    // A failed enable command is logged at debug level, and set_config returns normally.
    EXPECT_TRUE(host.log.has("debug Send IPMI raw command failed. rc = -1, ccode = 0"))
        << host.log.text();
    PdLedInfo info;
    info.controller_location = pci_location(0, 0x31, 0, 0);
    manager.update_pd_led(info);
    // Without an answer to the server-type query nothing more is asked.
    EXPECT_TRUE(host.log.has("debug Unable to issue IPMI command GetSystemInfo")) << host.log.text();
    // This error belongs to a failed lookup of the bay. Its absence shows that the update stopped
    // at the server type, before any lookup.
    EXPECT_FALSE(host.log.has("error Unable to find the bay and slot of device 31:00.0"))
        << host.log.text();
    EXPECT_TRUE(sim::bmc::requests().empty());
    EXPECT_TRUE(sim::bmc::drive_states().empty());
}

TEST_F(LedManagerTest, DestructionTurnsEverySlotToNormal) {
    {
        // The inner scope ends the manager's life before the checks, while the host and its
        // registers are still there to be read.
        LumraLedManager manager(host.kernel);
        manager.add_pcie_slot(port(1), -1);
        manager.add_pcie_slot(port(5), -1);
        manager.update_pd_led(drive(port(1), luapi::PDS_FAILED));
        // One slot of each kind is set to failure, because the destructor reaches them by
        // different writes: the indicator fields for port 1 and the NPEM byte for port 5.
        manager.update_pd_led(drive(port(5), luapi::PDS_FAILED));
        EXPECT_EQ(indicators(port(1)), kFailure);
    }
    EXPECT_EQ(indicators(port(1)), kOff);
    EXPECT_EQ(npem(port(5)), 0x05);
}

TEST_F(LedManagerTest, TheSpecialLocatePatternIsSteppedByTheLighter) {
    LumraLedManager manager(host.kernel);
    luapi::LedConfig conf;
    conf.add_led_bdf(static_cast<uint32_t>(port(1)));
    conf.add_led_domain(0);
    // Locate gets two steps of 125 ms, one phase each: power on, then attention blinking.
    auto& steps = *(*conf.mutable_special_pattern())[luapi::LP_LOCATE].mutable_pattern_steps();
    auto* on = steps.Add();
    on->set_type(luapi::LT_PWR);
    on->set_stat(luapi::LS_ON);
    on->set_ms(125);
    auto* attn = steps.Add();
    attn->set_type(luapi::LT_ATTN);
    attn->set_stat(luapi::LS_BLINK);
    attn->set_ms(125);
    manager.set_config(conf);
    EXPECT_TRUE(manager.lighter_running());
    const auto table = manager.config_snapshot().special.at(luapi::LP_LOCATE);
    // The two phases are repeated to fill eight entries. Entry 7 is a copy of entry 7 % 2 = 1, the
    // attention step.
    ASSERT_EQ(table.size(), 8u);
    EXPECT_EQ(table[7], (LedPhase{luapi::LT_ATTN, luapi::LS_BLINK}));

    manager.locate_pd(drive(port(1), luapi::PDS_ONLINE));
    EXPECT_EQ(manager.special_active_snapshot().at(port(1)), luapi::LP_LOCATE);
    // The lighter alternates the two phases: power on with attention off, then power off with
    // attention blinking.
    bool seen_pwr = false, seen_attn = false;
    // A limit for a slow machine, not a waiting time: the loop ends as soon as both phases have
    // been seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(seen_pwr && seen_attn) && std::chrono::steady_clock::now() < deadline) {
        // The lighter writes the power byte and then the attention byte, so a read may fall
        // between them and find a mixture such as {3, 3}. The loop therefore looks for the two
        // full phases and ignores other values.
        const Indicators now = indicators(port(1));
        seen_pwr = seen_pwr || now == Indicators{1, 3};
        seen_attn = seen_attn || now == Indicators{3, 2};
        std::this_thread::yield();
    }
    EXPECT_TRUE(seen_pwr && seen_attn);

    // The normal pattern stops the blinking at once.
    manager.update_pd_led(drive(port(1), luapi::PDS_ONLINE));
    EXPECT_EQ(manager.special_active_snapshot().count(port(1)), 0u);
    // No wait is needed here. The pattern is stopped under the lighter's mutex before off, off is
    // written, so a late phase cannot overwrite it.
    EXPECT_EQ(indicators(port(1)), kOff);
}

}  // namespace
}  // namespace lumra::test
