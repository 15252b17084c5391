/*
 * Moves an NVMe controller between the system driver and the product driver by listing the drivers
 * compatible with the device and installing the wanted one. The calls by NQN first resolve it to
 * an interface path, then go through switch_with_commands, which holds the process-wide lock
 * around the switch and its console commands. The cleanup of unused controllers takes the same
 * lock but switches directly, without commands. lumra_os_nvme_switch_driver takes no lock itself,
 * so its callers here hold it.
 */
#include "driver_switch.h"

#include <cstdlib>
#include <vector>

#include "device_info.h"
#include "disk_enum.h"
#include "logger.h"
#include "lumra_errno.h"
#include "nvme_query.h"
#include "win_api.h"

namespace {

// Compared, ignoring case, with both the device's current driver description and the descriptions
// of the listed drivers, so it decides what counts as bound as well as what is installed.
const WCHAR* const kProductNvmeDriver = LW("Lumra NVMe Controller");
// The system driver is recognised by the full path of its INF, not by its description.
const WCHAR* const kSystemNvmeInf = LW("C:\\Windows\\INF\\stornvme.inf");

// Serialises every driver switch of the process, with the commands around it.
class SwitchLock {
public:
    SwitchLock() { InitializeCriticalSection(&section_); }
    ~SwitchLock() { DeleteCriticalSection(&section_); }
    void enter() { EnterCriticalSection(&section_); }
    void leave() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

// The static is built on the first call and shared by every later one, so all guards enter the
// same critical section.
SwitchLock& switch_lock() {
    static SwitchLock lock;
    return lock;
}

}  // namespace

void lumra_os_build_switch_lock() { switch_lock(); }

namespace {

// Leaves the lock on every way out of a scope. Copying is forbidden because a second destructor
// would leave the section once too often.
struct SwitchGuard {
    SwitchGuard() { switch_lock().enter(); }
    ~SwitchGuard() { switch_lock().leave(); }
    SwitchGuard(const SwitchGuard&) = delete;
    SwitchGuard& operator=(const SwitchGuard&) = delete;
};

// Fixed command lines only: nothing from a request ever reaches the command interpreter.
void run_command(const WCHAR* command) { _wsystem(command); }

// Performance counters and the tools that hold the disk open would keep Windows from
// releasing the controller's disk during the switch.
int switch_with_commands(const std::string& path, bool bind) {
    // The lock covers the commands too: otherwise one thread's closing diskperf -Y could turn the
    // counters on again in the middle of another thread's switch.
    SwitchGuard guard;
    run_command(LW("diskperf.exe -N >nul 2>&1"));
    run_command(LW("taskkill /F /IM taskmgr* >nul 2>&1"));
    run_command(LW("taskkill /F /IM wmiapsrv* >nul 2>&1"));
    // The result is kept rather than returned at once, so the counters are turned on again after a
    // failed switch as well.
    int rc = lumra_os_nvme_switch_driver(lumra::utf8_to_wide(path), bind);
    run_command(LW("diskperf.exe -Y >nul 2>&1"));
    return rc;
}

// Returns false both for a driver of the other kind and for a failed query; only the failure sets
// rc, which is how the caller tells them apart.
bool wanted_driver(HDEVINFO set, SP_DEVINFO_DATA& device, SP_DRVINFO_DATA_V2_W& driver,
                   bool bind, int& rc) {
    DWORD required = 0;
    // This call has no buffer and only asks for the size, so ERROR_INSUFFICIENT_BUFFER is the
    // expected outcome and any other error is a real one.
    if (!SetupDiGetDriverInfoDetailW(set, &device, &driver, nullptr, 0, &required) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        lumra::log()->error("SetupDiGetDriverInfoDetail failed: {}", GetLastError());
        rc = -lumra::kEINVAL;
        return false;
    }
    // 64-bit elements give the structure its alignment, and the byte count is rounded up to whole
    // elements: 2001 bytes become 251 elements, or 2008 bytes. The buffer is never smaller than
    // the fixed structure.
    std::vector<uint64_t> storage((std::max<size_t>(required, sizeof(SP_DRVINFO_DETAIL_DATA_W)) + 7) / 8, 0);
    auto* detail = reinterpret_cast<PSP_DRVINFO_DETAIL_DATA_W>(storage.data());
    // cbSize is the size of the fixed structure, not of the longer buffer, whose size is passed
    // separately below.
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    if (!SetupDiGetDriverInfoDetailW(set, &device, &driver, detail,
                                     static_cast<DWORD>(storage.size() * 8), nullptr)) {
        lumra::log()->error("SetupDiGetDriverInfoDetail failed: {}", GetLastError());
        rc = -lumra::kEINVAL;
        return false;
    }
    lumra::log()->debug("Compat Driver: {}", lumra::wide_to_utf8(driver.Description));
    return bind ? lumra::wide_iequals(detail->DrvDescription, kProductNvmeDriver)
                : lumra::wide_iequals(detail->InfFileName, kSystemNvmeInf);
}

// Installs the first compatible driver of the wanted kind. -2 when there is none.
int install_wanted_driver(HDEVINFO set, SP_DEVINFO_DATA& device, bool bind) {
    // The list built here belongs to the device information set and is destroyed at the end of the
    // function, so code after this point must not return early.
    if (!SetupDiBuildDriverInfoList(set, &device, SPDIT_COMPATDRIVER)) {
        lumra::log()->error("SetupDiBuildDriverInfoList failed: {}", GetLastError());
        return -lumra::kEINVAL;
    }
    // Stays in place when the loop runs out of drivers without a match.
    int rc = -lumra::kENOENT;
    bool chosen = false;
    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = sizeof driver;
    // Stops at the end of the list or after the first match. If entry 1 is the wanted one, entry 0
    // is skipped, entry 1 is installed and entry 2 is never read; a failed install does not move
    // on to another driver.
    for (DWORD index = 0; !chosen && SetupDiEnumDriverInfoW(set, &device, SPDIT_COMPATDRIVER, index, &driver);
         ++index) {
        int detail_rc = 0;
        chosen = wanted_driver(set, device, driver, bind, detail_rc);
        if (detail_rc != 0) {
            rc = detail_rc;
            break;
        }
        if (!chosen) continue;
        lumra::log()->debug("Set driver to {}", lumra::wide_to_utf8(driver.Description));
        BOOL reboot = FALSE;
        // Passing the driver makes Windows install exactly this entry instead of picking one
        // itself. A pending reboot still counts as success.
        if (DiInstallDevice(nullptr, set, &device, &driver, 0, &reboot)) {
            if (reboot) lumra::log()->info("Please reboot to finish!!!\n");
            rc = 0;
        } else {
            lumra::log()->error("DiInstallDevice failed: {}", GetLastError());
            rc = -lumra::kEINVAL;
        }
    }
    if (!chosen && rc == -lumra::kENOENT) {
        // Reporting this as done would let the caller believe the controller moved.
        lumra::log()->error("No compatible driver to {}", bind ? "bind to lumra" : "unbind from lumra");
    }
    SetupDiDestroyDriverInfoList(set, &device, SPDIT_COMPATDRIVER);
    return rc;
}

}  // namespace

int lumra_os_nvme_switch_driver(const lumra::WString& path, bool bind) {
    lumra::DevInfoSet set;
    SP_DEVINFO_DATA device{};
    if (int rc = lumra::open_interface_device(path, set, device); rc != 0) return rc;

    int rc = 0;
    lumra::WString description;
    // Without the current description there is no telling whether a switch is needed, so nothing
    // is installed.
    if (!lumra::read_string_property(set.get(), device, DEVPKEY_Device_DriverDesc, 8192, description)) {
        lumra::log()->error("SetupDiGetDeviceProperty failed: {}", GetLastError());
        rc = -lumra::kEINVAL;
    } else {
        const bool bound = lumra::wide_iequals(description.c_str(), kProductNvmeDriver);
        lumra::log()->debug("Current driver '{}'; lumra_binded={}, {}", lumra::wide_to_utf8(description),
                            bound, bind ? "bind to lumra" : "unbind from lumra");
        // Equal flags mean the controller is already where it should be: bind on a bound one, or
        // unbind on an unbound one.
        if (bind == bound) {
            lumra::log()->debug("Driver already binded");
        } else {
            rc = install_wanted_driver(set.get(), device, bind);
        }
    }
    lumra::log()->debug(rc == 0 ? "Setting driver done" : "Setting driver failed");
    return rc;
}

int lumra_os_nvme_bind(const std::string& nqn) {
    lumra::log()->debug("bind {}", nqn);
    std::string path;
    int rc = lumra_os_nvme_get_path(nqn, path, false);
    // The first lookup also fails for a controller already on the product driver, so a second one
    // among the bound controllers separates "already done" from "not found". The first error is
    // what the caller gets.
    if (rc != 0) {
        std::string bound_path;
        if (lumra_os_nvme_get_path(nqn, bound_path, true) == 0) {
            lumra::log()->debug("nqn {} binded to lumra", nqn);
            return 0;
        }
        lumra::log()->error("Failed to get devpath of nqn {}", nqn);
        return rc;
    }
    rc = switch_with_commands(path, true);
    if (rc < 0) lumra::log()->error("bind {} failed", nqn);
    else lumra::log()->debug("bind {} done", nqn);
    return rc;
}

int lumra_os_nvme_unbind(const std::string& nqn) {
    lumra::log()->debug("unbind {}", nqn);
    std::string path;
    // Only bound controllers are searched, so unbinding one that is on the system driver fails
    // here, before any command runs.
    if (int rc = lumra_os_nvme_get_path(nqn, path, true); rc != 0) {
        lumra::log()->error("Failed to get devpath of nqn {}", nqn);
        return rc;
    }
    int rc = switch_with_commands(path, false);
    if (rc < 0) lumra::log()->error("unbind {} failed", nqn);
    else lumra::log()->debug("unbind {} done", nqn);
    return rc;
}

int lumra_os_nvme_unbind_path(const std::string& name, const std::string& path) {
    lumra::log()->debug("unbind {}", name);
    int rc = switch_with_commands(path, false);
    if (rc < 0) lumra::log()->error("unbind {} failed", name);
    else lumra::log()->debug("unbind {} done", name);
    return rc;
}

int lumra_os_nvme_unbind_unused(const std::vector<std::string>& identifiers) {
    const std::set<std::string> configured(identifiers.begin(), identifiers.end());
    std::set<std::string> bound;
    // The list is a snapshot: a controller bound after this point is not visited below.
    if (int rc = lumra_os_nvme_list(bound, true); rc != 0) return rc;

    // Hot-plug binds may already run (device notifications are registered before this).
    SwitchGuard guard;
    for (const std::string& path : bound) {
        std::string nqn, model, serial, firmware, transport;
        uint64_t size = 0;
        if (lumra_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport) != 0) {
            lumra::log()->warn("Keeping unidentified controller {} on lumra", path);
            continue;
        }
        if (configured.count(nqn) != 0) continue;
        // The result is not passed on, so one controller that fails to switch does not keep the
        // rest from being given back.
        lumra_os_nvme_switch_driver(lumra::utf8_to_wide(path), false);
    }
    return 0;
}
