// DiInstallDevice: moves a devnode to another of its compatible drivers.
#include <newdev.h>

#include "lumrasim/devtree.h"
#include "lumrasim/faults.h"
#include "setupapi_sets.h"

using namespace lumra::sim;

// Validation comes before any change: set handle, structure sizes, flags, then the device and
// driver inside the set. The chosen driver takes effect only in set_binding, so a failure on an
// earlier path leaves the devnode's binding as it was.
BOOL WINAPI DiInstallDevice(HWND, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                            PSP_DRVINFO_DATA_W DriverInfoData, DWORD Flags, PBOOL NeedReboot) {
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) ||
        (DriverInfoData && DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_V2_W))) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (Flags & ~(DIIDFLAG_SHOWSEARCHUI | DIIDFLAG_NOFINISHINSTALLUI | DIIDFLAG_INSTALLNULLDRIVER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Copies, not pointers: dev and chosen point into the set, which may change once its mutex is
    // released. The lock ends with the block, so the fault point and set_binding run without it.
    Devnode node;
    DriverDesc driver;
    {
        std::lock_guard<std::mutex> lock(set->mutex);
        DevInfoSet::Device* dev = set->device_of(DeviceInfoData->DevInst);
        if (!dev) {
            SetLastError(ERROR_NO_SUCH_DEVINST);
            return FALSE;
        }
        // A null DriverInfoData and a driver not found for this device both leave chosen null and
        // end in ERROR_NO_DRIVER_SELECTED.
        const DriverDesc* chosen = DriverInfoData ? dev->driver_of(DriverInfoData) : nullptr;
        if (!chosen) {
            SetLastError(ERROR_NO_DRIVER_SELECTED);
            return FALSE;
        }
        node = dev->node;
        driver = *chosen;
    }
    if (auto a = SIM_FAULT_POINT("win32.DiInstallDevice", {{"instance_id", node.instance_id},
                                                         {"driver", driver.description}});
        a && a.kind == faults::Kind::fail) {
        SetLastError(static_cast<DWORD>(a.code));
        return FALSE;
    }
    const uint32_t rc = set_binding(node.instance_id, driver);
    if (rc != 0) {
        SetLastError(rc);
        return FALSE;
    }
    if (NeedReboot) {
        *NeedReboot = FALSE;
        // Stays FALSE when no NVMe controller description matches the node's model.
        if (const NvmeControllerDesc* c = current_machine().find_nvme(node.model)) *NeedReboot = c->need_reboot;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
