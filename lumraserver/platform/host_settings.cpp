/*
 * Turns on hardware GPU scheduling in the registry, writing only when the value is not already
 * set, and offers sleeps that go through the program's own clock.
 */
#include "host_settings.h"

#include <chrono>

#include "clock.h"
#include "logger.h"
#include "win_api.h"

namespace {

const WCHAR* const kGraphicsDriversKey = LW("SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers");
const WCHAR* const kHwSchMode = LW("HwSchMode");
constexpr DWORD kHagsOn = 2;

}  // namespace

void lumra_os_enable_hags(bool& changed) {
    // Set first, so each early return below reports that nothing was written.
    changed = false;

    DWORD value = 0;
    DWORD size = sizeof value;
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, kGraphicsDriversKey, kHwSchMode,
                              RRF_RT_REG_DWORD | RRF_NOEXPAND, nullptr, &value, &size);
    // A missing or unreadable value is not an error: it counts as 0, which is not "on", and so
    // leads to the write.
    if (rc != ERROR_SUCCESS) {
        lumra::log()->debug("Failed to read reg HwSchMode. rc={}", rc);
        value = 0;
    }
    if (value == kHagsOn) return;

    HKEY key = nullptr;
    // Opens the key, or creates it if it does not exist, with just the right to set values.
    rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kGraphicsDriversKey, 0, nullptr,
                         REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        lumra::log()->error("Failed to open reg HwSchMode. rc={}", rc);
        return;
    }
    const DWORD on = kHagsOn;
    rc = RegSetValueExW(key, kHwSchMode, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                        sizeof on);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        lumra::log()->error("Failed to set reg HwSchMode. rc={}", rc);
        return;
    }
    changed = true;
}

void lumra_os_sleep(unsigned seconds) { lumra::clock::sleep_for(std::chrono::seconds(seconds)); }

void lumra_os_msleep(unsigned milliseconds) {
    lumra::clock::sleep_for(std::chrono::milliseconds(milliseconds));
}
