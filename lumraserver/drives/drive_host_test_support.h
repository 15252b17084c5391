// A simulated host for the drive tests: its own state directory built from the default
// machine (edited by the test when it asks), the miniport behind the driver handle, the
// service log captured and the drive layer's neighbours recorded.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <lumraapi_private.pb.h>
#include <lumrasim/clock.h>
#include <lumrasim/devtree.h>
#include <lumrasim/faults.h>
#include <lumrasim/machine.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/testing.h>
#include <nlohmann/json.hpp>

#include "drive_test_links.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/machine_choice_test_support.h"
#include "lumraserver/platform/platform_test_support.h"
#include "physical_drive.h"

namespace lumra::test {

class DriveHost {
  public:
    using MachineEdit = std::function<void(nlohmann::json&)>;

    explicit DriveHost(const MachineEdit& edit = nullptr) : machine_(edited(edit)) {
        sim::reset_machine_cache();
        sim::reset_devtree_cache();
        sim::ensure_machine_state();
        sim::register_miniport_device();
        kernel = lumra_os_open_kernel_handle();
    }
    ~DriveHost() {
        kernel.reset();
        sim::faults::clear();
        sim::clock::reset();
        sim::reset_machine_cache();
        sim::reset_devtree_cache();
    }

    static luapi::PhysicalDriveConfig record(int32_t pd_id, const std::string& guid,
                                             uint32_t pd_type, uint32_t flags = 0) {
        luapi::PhysicalDriveConfig config;
        config.set_pd_id(pd_id);
        config.set_dg_id(-1);
        config.set_guid(guid);
        config.set_flags(flags);
        config.set_pd_type(static_cast<luapi::PhysicalDriveType>(pd_type));
        config.set_timeout_ms(20000);
        return config;
    }

    std::shared_ptr<LumraPhysicalDrive> create(const luapi::PhysicalDriveConfig& config) {
        return LumraPhysicalDrive::create(kernel, nullptr, nullptr, nullptr, &ipc, config);
    }

    nlohmann::json hook(const nlohmann::json& body) { return sim::miniport_hook(body); }

  private:
    static std::optional<nlohmann::json> edited(const MachineEdit& edit) {
        if (!edit) return std::nullopt;
        nlohmann::json machine = sim::default_machine_json();
        edit(machine);
        return machine;
    }

  public:
    LogCapture log;  // before the host: the log outlives everything the host tears down
    RecordingLinks links;

  private:
    MachineChoice machine_;  // before the host: its directory is built from this choice

  public:
    sim::TempHost host_;
    std::shared_ptr<LumraHandle> kernel;
    lumra::IPCPage ipc{};
};

inline std::string nvme_nqn(int n) {
    return "nqn.2024-01.org.example.lumrasim:nvme" + std::to_string(n);
}

// The controller and namespace identifies of the driver's protocol query.
inline nlohmann::json identify_rule() {
    return {{"point", "ioctl.0x2D1400"}, {"match", {{"data_type", 1}}}};
}

// How many identifies one bring-up of the drive sends (the capability query sends the last
// two), counted over a hot removal and a hot plug by a rule that lets each pass. The drive is
// up again afterwards.
template <class Drive>
void count_identifies_of_bring_up(Drive& drive, uint64_t* identifies) {
    ASSERT_EQ(drive.hot_removed(), 0);
    nlohmann::json counting = identify_rule();
    counting["count"] = 0;
    counting["action"] = {{"delay", 0}};
    const int counter = sim::faults::add(counting);
    ASSERT_GT(counter, 0);
    ASSERT_EQ(drive.hot_plugged(), 0);
    *identifies = sim::faults::fired(counter);
    sim::faults::remove(counter);
    ASSERT_GE(*identifies, 2u);
}

}  // namespace lumra::test
