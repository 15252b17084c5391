/*
 * Checks the install paths and the GPU scheduling switch against a simulated host. The scheduling
 * tests go through the registry of that host: they remove the value or make calls fail, then look
 * at the changed flag, the stored value and the log.
 */
#include "host_settings.h"

#include <gtest/gtest.h>

#include "install_paths.h"
#include "platform_test_support.h"
#include "win_api.h"

namespace {

// All bits set stands for "could not be read", which keeps a missing value apart from a stored 0.
DWORD read_hw_sch_mode() {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, LW("SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"),
                     LW("HwSchMode"), RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
        return 0xFFFFFFFF;
    }
    return value;
}

// Faults are cleared in the destructor, so one left active by a test, or by an ASSERT that ends it
// early, does not reach the next.
class HostSettingsTest : public ::testing::Test {
protected:
    ~HostSettingsTest() override { lumra::sim::faults::clear(); }
    lumra::sim::TempHost host_;
    lumra::test::LogCapture log_;
};

TEST_F(HostSettingsTest, InstallPathsLieUnderProgramFiles) {
    struct Case {
        std::string (*getter)();
        const char* suffix;
    };
    // The same table serves twice: first with the Program Files prefix, then with the folder
    // lookup failing, where the suffix alone is expected.
    const Case cases[] = {
        {get_conf_path, "\\Vantorix\\conf\\lumra.conf"},
        {get_server_conf_path, "\\Vantorix\\conf\\lumraserver.conf"},
        {get_event_db_path, "\\Vantorix\\conf\\event.db"},
        {get_log_dir, "\\Vantorix\\logs\\"},
        {get_server_log_path, "\\Vantorix\\logs\\lumra_server.log"},
        {get_stdout_log_path, "\\Vantorix\\logs\\lumra_server.stdout.log"},
        {get_led_conf_dir, "\\Vantorix\\led_conf\\"},
        {get_led_vendor_list_path, "\\Vantorix\\led_conf\\vendor.yaml"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.getter(), std::string("C:\\Program Files") + c.suffix);

    // Without the special folder the path begins with the suffix (the current drive's root).
    ASSERT_GT(lumra::sim::faults::add({{"point", "win32.SHGetSpecialFolderPathA"},
                                       {"count", 0},
                                       {"action", {{"fail", 5}}}}),
              0);
    for (const Case& c : cases) EXPECT_EQ(c.getter(), c.suffix);
}

TEST_F(HostSettingsTest, HardwareSchedulingIsSwitchedOnOnce) {
    // Starts as true so that the false expected below proves the function wrote it.
    bool changed = true;
    lumra_os_enable_hags(changed);
    EXPECT_FALSE(changed) << "already 2 on the default machine";

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, LW("SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"), 0,
                            KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    // Only the value is removed and the key stays. The next call then fails to read it with code
    // 2, takes it as off and writes 2; the call after that finds it on and changes nothing.
    ASSERT_EQ(RegDeleteValueW(key, LW("HwSchMode")), ERROR_SUCCESS);
    RegCloseKey(key);

    lumra_os_enable_hags(changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(read_hw_sch_mode(), 2u);
    EXPECT_TRUE(log_.has("debug Failed to read reg HwSchMode. rc=2")) << log_.text();
    lumra_os_enable_hags(changed);
    EXPECT_FALSE(changed);
}

TEST_F(HostSettingsTest, RegistryFailuresLeaveChangedFalse) {
    // The value is already 2 on this host, so the read has to fail for the function to get as far
    // as the write, which then fails with 5.
    ASSERT_GT(lumra::sim::faults::add({{"point", "win32.RegGetValueW"}, {"action", {{"fail", 2}}}}), 0);
    ASSERT_GT(lumra::sim::faults::add({{"point", "win32.RegSetValueExW"}, {"action", {{"fail", 5}}}}), 0);
    bool changed = true;
    lumra_os_enable_hags(changed);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(log_.has("error Failed to set reg HwSchMode. rc=5")) << log_.text();
}

}  // namespace
