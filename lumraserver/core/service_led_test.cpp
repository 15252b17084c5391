// The bays' LEDs through the whole core on the simulated host: the start applies the machine's
// LED description (the Dell backplane over IPMI on the default machine, the root ports' slot
// registers on a Sim Systems box), real NVMe drives light their bays when the GPU gives a member
// up, when they are pulled and while they are located over gRPC, the configuration handlers
// apply and keep an administrator's configuration, and a machine without a description starts
// and lights nothing.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lumrasim/bmc.h>
#include <lumrasim/machine.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/paths.h>
#include <lumrasim/state.h>
#include <lumrasim/wmi.h>
#include <nlohmann/json.hpp>

#include "handlers_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/led/led_manager.h"
#include "lumraserver/led/slot_indicators_test_support.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/pci_device.h"

namespace lumra::test {
namespace {

constexpr Indicators kOff{3, 3};
constexpr Indicators kAttentionOn{3, 1};  // failure and missing on the Sim Systems box

// The service started on the default machine, on a named machine profile, or without the
// shipped LED descriptions.
class LedService : public HandlerHost {
  protected:
    void prepare_host() override {
        sim::bmc::clear();
        sim::wmi::clear_leaks();
        if (!profile_.empty()) ::setenv("LUMRA_SIM_PROFILE", profile_.c_str(), 1);
        sim::reset_machine_cache();
        sim::ensure_machine_state();
        ::unsetenv("LUMRA_SIM_PROFILE");
        // No "led_conf" folder: nothing was installed to describe this machine's bays.
        if (without_descriptions_)
            std::filesystem::remove_all(sim::native_path(get_led_conf_dir()));
    }
    void TearDown() override {
        HandlerHost::TearDown();
        for (const auto& leak : sim::wmi::leaks())
            ADD_FAILURE() << "WMI object leaked: " << leak.kind << " with " << leak.refs;
        sim::reset_machine_cache();
    }

    Indicators indicators(uint64_t location) const { return slot_indicators(location, kernel_); }
    std::shared_ptr<LumraPhysicalDrive> nvme(int n) {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        return s().pd_map.at(sim_nvme_nqn(n));
    }
    // A RAID 5 of nvme0 to nvme2, optimal.
    void raid5() {
        for (int n = 0; n < 3; ++n) ASSERT_EQ(add_nvme(n), n);
        create(luapi::DGM_RAID5, {0, 1, 2});
        ASSERT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
            << log_.text();
    }
    // The kernels give the member up, as they do after its I/O failed.
    void gpu_fails(const std::shared_ptr<LumraPhysicalDrive>& drive) {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        std::atomic_ref<uint32_t>(s().ipc->pd_state[drive->instance]).store(kPdsFailed);
    }
    grpc::Status locate(int32_t pd_id, const std::string& val) {
        luapi::PhysicalDriveEditRequest request;
        request.set_pd_id(pd_id);
        request.set_attr("locating");
        request.set_val(val);
        luapi::PhysicalDriveEditReply reply;
        return call(&Stub::PhysicalDriveEdit, request, &reply);
    }
    static bool bmc_has(uint8_t slot, uint16_t code) {
        for (const auto& state : sim::bmc::drive_states())
            if (state.bay == 0 && state.slot == slot && state.code == code) return true;
        return false;
    }
    static uint16_t bmc_last(uint8_t slot) {
        uint16_t code = 0;
        for (const auto& state : sim::bmc::drive_states())
            if (state.bay == 0 && state.slot == slot) code = state.code;
        return code;
    }
    LedRuntimeConfig applied() { return s().led_manager->config_snapshot(); }
    // The stand-in's records of a kind as a program outside this process reads them: the
    // trace file of this process under the state folder.
    static std::vector<nlohmann::json> traced(const std::string& kind) {
        std::ifstream file(sim::state_root() + "/run/trace/" + std::to_string(::getpid()) +
                           ".jsonl");
        std::vector<nlohmann::json> records;
        for (std::string line; std::getline(file, line);) {
            nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_discarded() && record.value("kind", "") == kind)
                records.push_back(std::move(record));
        }
        return records;
    }
    // The drive-state codes the trace file shows set through the backplane for bay 0, slot n.
    static std::vector<uint16_t> traced_bay_codes(uint8_t slot) {
        std::vector<uint16_t> codes;
        for (const auto& r : traced("bmc.request")) {
            const std::vector<uint8_t> d = r.at("data").get<std::vector<uint8_t>>();
            if (r.at("netfn") == 0x30 && r.at("cmd") == 0xD5 && r.at("responder") == 0x20 &&
                d.size() == 20 && d[0] == 0x00 && d[8] == 0 && d[9] == slot)
                codes.push_back(static_cast<uint16_t>(d[10] | d[11] << 8));
        }
        return codes;
    }

    std::string profile_;
    bool without_descriptions_ = false;
};

class LedServicePciBox : public LedService {
  protected:
    LedServicePciBox() { profile_ = "pci-led-box"; }
};

class LedServiceWithoutDescriptions : public LedService {
  protected:
    LedServiceWithoutDescriptions() { without_descriptions_ = true; }
};

// The default machine is a PowerEdge R750: its bays are lit by the backplane, addressed by the
// drive's own PCI location (nvme<n> is bay 0, slot n).
TEST_F(LedService, TheDefaultMachineLightsFailedAndLocatedDrivesOnTheBackplane) {
    const luapi::LedConfig stored = saved().led_conf();
    EXPECT_EQ(stored.vendor(), "Dell Inc.");
    EXPECT_EQ(stored.product(), "PowerEdge R750");
    EXPECT_TRUE(stored.auto_import());
    EXPECT_EQ(applied().vendor, "Dell Inc.");
    EXPECT_TRUE(logged("info LED config set")) << log_.text();
    luapi::ConfigDescribeRequest describe_led;
    describe_led.set_type(luapi::CT_LED);
    luapi::ConfigDescribeReply described;
    ASSERT_TRUE(call(&Stub::ConfigDescribe, describe_led, &described).ok());
    EXPECT_EQ(described.led_conf().product(), "PowerEdge R750");

    raid5();
    gpu_fails(nvme(1));
    ASSERT_TRUE(eventually([&] { return bmc_has(1, 0x22); })) << log_.text();
    EXPECT_NE(bmc_last(0), 0x22);

    ASSERT_TRUE(locate(0, "start").ok());
    EXPECT_EQ(bmc_last(0), 0x0A);
    EXPECT_TRUE(logged("info Set dev N/A LED (0000:31:00.0) to pattern locate")) << log_.text();
    ASSERT_TRUE(locate(0, "stop").ok());
    EXPECT_EQ(bmc_last(0), 0x02);
    EXPECT_EQ(bmc_last(1), 0x22) << "the failed member keeps its fault";
    EXPECT_TRUE(s().led_manager->slot_patterns_snapshot().empty());
}

// What the backplane is told is in the stand-in's trace file, request by request: a locate
// and its end on bay 0, slot 0, and nothing for the other bays.
TEST_F(LedService, TheTraceFileHoldsTheBackplaneRequestsOfALocate) {
    raid5();
    const size_t before = traced_bay_codes(0).size();
    ASSERT_TRUE(locate(0, "start").ok());
    ASSERT_TRUE(locate(0, "stop").ok());
    const std::vector<uint16_t> codes = traced_bay_codes(0);
    ASSERT_EQ(codes.size(), before + 2) << log_.text();
    EXPECT_EQ(codes[before], 0x0A);
    EXPECT_EQ(codes[before + 1], 0x02);
    EXPECT_EQ(traced_bay_codes(0).size(), codes.size());
    for (uint8_t slot : {1, 2})
        for (uint16_t code : traced_bay_codes(slot)) EXPECT_NE(code, 0x0A) << int(slot);
}

// A Sim Systems SIM-1000 lights its bays through the Slot Control indicators of the root ports.
// The stored copy is described only while the manager has a configuration applied: after a
// start that could not apply it again (its description files are gone) it is not in force.
TEST_F(LedService, AStoredConfigurationTheStartCouldNotApplyIsNotDescribed) {
    luapi::ConfigDescribeRequest describe_led;
    describe_led.set_type(luapi::CT_LED);
    luapi::ConfigDescribeReply described;
    ASSERT_TRUE(call(&Stub::ConfigDescribe, describe_led, &described).ok());
    ASSERT_EQ(saved().led_conf().product(), "PowerEdge R750");

    std::filesystem::remove_all(sim::native_path(get_led_conf_dir()));
    restart_service();
    EXPECT_EQ(saved().led_conf().product(), "PowerEdge R750") << "the stored copy stays";
    EXPECT_FALSE(s().led_manager->config_applied());
    const grpc::Status status = call(&Stub::ConfigDescribe, describe_led, &described);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "LED config does not exist");
}

TEST_F(LedServicePciBox, SlotRegistersShowFailedPulledAndLocatedDrives) {
    const LedRuntimeConfig config = applied();
    EXPECT_EQ(config.product, "SIM-1000");
    for (uint32_t n = 1; n <= 6; ++n) EXPECT_EQ(config.slots.at(port(n)).slot, int32_t(n));
    for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(indicators(port(n)), kOff) << n;
    EXPECT_TRUE(sim::bmc::drive_states().empty());

    raid5();
    ASSERT_EQ(add_nvme(3), 3);
    for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(indicators(port(n)), kOff) << n;

    // A member the GPU gives up shows its fault.
    gpu_fails(nvme(2));
    ASSERT_TRUE(eventually([&] { return indicators(port(3)) == kAttentionOn; })) << log_.text();
    // The worker logs the pattern once the register is set.
    EXPECT_TRUE(eventually([&] {
        return logged("info Set slot 3 LED (0000:30:03.0) to pattern failure");
    })) << log_.text();

    // A drive pulled from its bay shows the missing pattern.
    ASSERT_TRUE(
        sim::miniport_hook({{"hook", "ctrl.remove"}, {"ctrl", "nvme3"}}).value("ok", false));
    s().handle_driver_event(1, sim_nvme_nqn(3));
    ASSERT_EQ(nvme(3)->state, kPdsMissing) << log_.text();
    EXPECT_EQ(indicators(port(4)), kAttentionOn);
    EXPECT_TRUE(logged("info Set slot 4 LED (0000:30:04.0) to pattern missing")) << log_.text();

    // Locating blinks power and attention in turn (the lighter's phases), then stops.
    ASSERT_TRUE(locate(0, "start").ok());
    EXPECT_EQ(s().led_manager->special_active_snapshot().at(port(1)), luapi::LP_LOCATE);
    bool power_phase = false, attention_phase = false;
    ASSERT_TRUE(eventually([&] {
        const Indicators now = indicators(port(1));
        power_phase |= now == Indicators{1, 3};
        attention_phase |= now == Indicators{3, 1};
        return power_phase && attention_phase;
    })) << log_.text();
    ASSERT_TRUE(locate(0, "stop").ok());
    EXPECT_TRUE(s().led_manager->special_active_snapshot().empty());
    EXPECT_EQ(indicators(port(1)), kOff);
    EXPECT_EQ(indicators(port(3)), kAttentionOn) << "the failed member keeps its fault";
    EXPECT_TRUE(sim::bmc::drive_states().empty());
}

// An administrator's configuration is applied at once and kept across starts; deleting it
// leaves the bays as they are and the next start reads the description again.
// The fault of a member reaches its root port as a write of Slot Control, which the trace file
// shows with its value: attention on, power off.
TEST_F(LedServicePciBox, TheTraceFileHoldsTheSlotControlWriteOfAFault) {
    raid5();
    gpu_fails(nvme(2));
    ASSERT_TRUE(eventually([&] { return indicators(port(3)) == kAttentionOn; })) << log_.text();
    // The register as the writes of the trace leave it, byte by byte; a byte not written
    // reads as the indicators off.
    uint8_t control[2] = {0xC0, 0x03};
    size_t writes = 0;
    for (const auto& r : traced("pci.config_write")) {
        if (r.at("location") != port(3)) continue;
        const uint32_t offset = r.at("offset"), width = r.at("width"), value = r.at("value");
        for (uint32_t i = 0; i < width; ++i) {
            if (offset + i < kSlotControl || offset + i > kSlotControl + 1) continue;
            control[offset + i - kSlotControl] = static_cast<uint8_t>(value >> (8 * i));
            ++writes;
        }
    }
    ASSERT_GT(writes, 0u) << "no Slot Control write of port 3 in the trace";
    const uint32_t last = control[0] | control[1] << 8;
    EXPECT_EQ((Indicators{last >> 8 & 3, last >> 6 & 3}), kAttentionOn);
}

TEST_F(LedServicePciBox, AnEditedConfigurationStaysInForceUntilDeleted) {
    luapi::ConfigEditRequest edit;
    edit.set_type(luapi::CT_LED);
    luapi::LedConfig& conf = *edit.mutable_led_conf();
    conf.set_vendor("Sim Systems");
    conf.set_product("custom");
    conf.set_init_all_led(true);
    conf.set_use_conf_pattern(true);
    for (int32_t pattern = luapi::LP_NORMAL; pattern <= luapi::LP_MISSING; ++pattern) {
        luapi::LedPairState& state = (*conf.mutable_pattern())[pattern];
        state.set_pwr(luapi::LS_OFF);
        state.set_attn(luapi::LS_OFF);
    }
    (*conf.mutable_pattern())[luapi::LP_NORMAL].set_pwr(luapi::LS_ON);  // "normal" lights power
    luapi::ConfigEditReply edited;
    ASSERT_TRUE(call(&Stub::ConfigEdit, edit, &edited).ok());
    for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(indicators(port(n)), (Indicators{1, 3})) << n;
    EXPECT_FALSE(saved().led_conf().auto_import());

    restart_service();
    EXPECT_EQ(applied().product, "custom");
    EXPECT_EQ(saved().led_conf().product(), "custom");
    EXPECT_EQ(indicators(port(2)), (Indicators{1, 3}));

    luapi::ConfigDeleteRequest remove;
    remove.set_type(luapi::CT_LED);
    luapi::ConfigDeleteReply removed;
    ASSERT_TRUE(s().ConfigDelete(&remove, &removed).ok());
    EXPECT_TRUE(logged("info LED config cleared"));
    EXPECT_FALSE(saved().has_led_conf());
    EXPECT_EQ(indicators(port(2)), (Indicators{1, 3})) << "the bays keep their last state";

    restart_service();
    EXPECT_EQ(applied().product, "SIM-1000");
    EXPECT_EQ(saved().led_conf().product(), "SIM-1000");
    EXPECT_TRUE(saved().led_conf().auto_import());
    for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(indicators(port(n)), kOff) << n;
}

TEST_F(LedServiceWithoutDescriptions, StartsAndLightsNothing) {
    EXPECT_FALSE(saved().has_led_conf());
    EXPECT_EQ(applied().vendor, "");
    EXPECT_FALSE(logged("LED config set")) << log_.text();
    EXPECT_TRUE(logged("info Missing vendor list in C:\\Program Files\\Vantorix\\led_conf\\"))
        << log_.text();
    luapi::ConfigDescribeRequest describe_led;
    describe_led.set_type(luapi::CT_LED);
    luapi::ConfigDescribeReply described;
    const grpc::Status status = call(&Stub::ConfigDescribe, describe_led, &described);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "LED config does not exist");

    // Drives come and register their bays; none shows anything but the normal state.
    for (int n = 0; n < 5; ++n) ASSERT_EQ(add_nvme(n), n);
    for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(indicators(port(n)), kOff) << n;
    EXPECT_EQ(PciDevice(port(5), kernel_).read8(kNpemControl), 0x05);  // NPEM: enabled, OK
    EXPECT_TRUE(sim::bmc::drive_states().empty());
    EXPECT_EQ(log_.text().find("\nerror "), std::string::npos) << log_.text();
}

}  // namespace
}  // namespace lumra::test
