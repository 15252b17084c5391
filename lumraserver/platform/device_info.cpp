/*
 * Wraps the SetupAPI calls that lead from an interface path to a device record and its properties.
 * A DevInfoSet owns the set handle, and the record that open_interface_device fills refers to a
 * device in that set, so the set must outlive the record's use.
 */
#include "device_info.h"

#include <vector>

#include "logger.h"
#include "lumra_errno.h"

namespace lumra {

bool DevInfoSet::create() {
    reset();
    set_ = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set_ == INVALID_HANDLE_VALUE) {
        log()->error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
        return false;
    }
    return true;
}

void DevInfoSet::reset() {
    // INVALID_HANDLE_VALUE marks the empty state, which lets reset run repeatedly, the
    // destructor's call included, without destroying a set twice.
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    set_ = INVALID_HANDLE_VALUE;
}

int open_interface_device(const WString& interface_path, DevInfoSet& set,
                          SP_DEVINFO_DATA& device) {
    if (!set.create()) return -kENOENT;

    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof interface_data;
    if (!SetupDiOpenDeviceInterfaceW(set.get(), interface_path.c_str(), 0, &interface_data)) {
        log()->error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
        return -kENOENT;
    }

    // The size query fails by design; it is asked only for the device record it fills.
    device = SP_DEVINFO_DATA{};
    device.cbSize = sizeof device;
    DWORD required = 0;
    if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &interface_data, nullptr, 0, &required,
                                          &device)) {
        DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            log()->error("SetupDiGetDeviceInterfaceDetail failed: {}", error);
            return -kEINVAL;
        }
    }
    // Only the interface entry is dropped; the device itself stays in the set for the caller.
    SetupDiDeleteDeviceInterfaceData(set.get(), &interface_data);
    return 0;
}

bool read_string_property(HDEVINFO set, SP_DEVINFO_DATA& device, const DEVPROPKEY& key,
                          size_t buffer_bytes, WString& out) {
    // The size is a hard limit: 4096 bytes hold 2048 characters, and a longer value makes the read
    // fail instead of being cut.
    std::vector<WCHAR> buffer(buffer_bytes / sizeof(WCHAR), 0);
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, &device, &key, &type,
                                   reinterpret_cast<PBYTE>(buffer.data()),
                                   static_cast<DWORD>(buffer.size() * sizeof(WCHAR)), nullptr,
                                   0) ||
        type != DEVPROP_TYPE_STRING) {
        return false;
    }
    out = wide_from_buffer(buffer.data(), buffer.size());
    return true;
}

}  // namespace lumra
