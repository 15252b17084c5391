// A simulated host for the LED tests: its own state directory (default machine, a named profile
// or an edited description), the miniport behind the driver handle, the service log captured,
// and helpers that write description files into the install folder's "led_conf". At the end
// every COM object the test's WMI queries handed out must have been released.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <lumrasim/machine.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/paths.h>
#include <lumrasim/testing.h>
#include <lumrasim/wmi.h>
#include <nlohmann/json.hpp>

#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/machine_choice_test_support.h"
#include "lumraserver/platform/platform_test_support.h"

namespace lumra::test {

class LedHost {
  public:
    using MachineEdit = std::function<void(nlohmann::json&)>;

    explicit LedHost(const std::string& profile = "", const MachineEdit& edit = nullptr)
        : machine_(chosen(profile, edit)) {
        sim::wmi::clear_leaks();
        sim::reset_machine_cache();
        sim::ensure_machine_state();
        sim::register_miniport_device();
        kernel = lumra_os_open_kernel_handle();
    }
    ~LedHost() {
        for (const auto& leak : sim::wmi::leaks())
            ADD_FAILURE() << "WMI object leaked: " << leak.kind << " with " << leak.refs
                          << " references";
        sim::wmi::clear_leaks();
        kernel.reset();
        sim::reset_machine_cache();
    }

    // The host folder that stands for "led_conf" under the install folder.
    std::filesystem::path led_conf() const { return sim::native_path(get_led_conf_dir()); }
    // Replaces the shipped descriptions with an empty "led_conf" folder.
    void clear_led_conf() const {
        std::filesystem::remove_all(led_conf());
        std::filesystem::create_directories(led_conf());
    }
    // Writes a file below "led_conf" ("Vendor/file.yaml").
    void write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path path = led_conf() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // The Windows path of a file below "led_conf" ("Vendor\\file.yaml").
    static std::string windows_path(const std::string& relative) {
        return get_led_conf_dir() + relative;
    }

    LogCapture log;  // before the host: the log outlives everything the host tears down
    std::shared_ptr<LumraHandle> kernel;

  private:
    static nlohmann::json chosen(const std::string& profile, const MachineEdit& edit) {
        nlohmann::json machine = sim::default_machine_json();
        if (!profile.empty()) machine = sim::apply_machine_profiles(machine, {profile});
        if (edit) edit(machine);
        return machine;
    }

    MachineChoice machine_;  // before the host: its directory is built from this choice
    sim::TempHost host_;
};

}  // namespace lumra::test
