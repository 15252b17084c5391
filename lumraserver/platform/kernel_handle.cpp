// Finding and opening the miniport's storage-port interface.
#include <cstddef>

#include "driver_handle.h"
#include "logger.h"
#include "string_convert.h"

namespace {

// GUID_DEVINTERFACE_STORAGEPORT
constexpr GUID kStoragePortInterface = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// The search matches on this text alone, so it has to agree with the description the installed
// driver reports.
const WCHAR* const kMiniportDescription = LW("Lumra Virtual NVMe Controller");

// Compares without regard to case. A description that cannot be read, for instance one longer than
// the buffer, counts as no match, so the search goes on to the next device.
bool is_miniport_device(HDEVINFO set, SP_DEVINFO_DATA& device) {
    WCHAR description[260] = {};  // 520 bytes
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_DeviceDesc, &type,
                                   reinterpret_cast<PBYTE>(description), sizeof description,
                                   nullptr, 0)) {
        return false;
    }
    return lumra::wide_iequals(description, kMiniportDescription);
}

// The path of the device's first storage-port interface; empty when it cannot be used.
lumra::WString miniport_interface_path(HDEVINFO set, SP_DEVINFO_DATA& device) {
    SP_DEVICE_INTERFACE_DATA interface_data{};
    // SetupAPI tells the structure's version by cbSize and rejects the call when it is not set.
    interface_data.cbSize = sizeof interface_data;
    if (!SetupDiEnumDeviceInterfaces(set, &device, &kStoragePortInterface, 0, &interface_data)) {
        lumra::log()->error("SetupDiEnumDeviceInterfaces failed");
        return {};
    }
    if ((interface_data.Flags & SPINT_ACTIVE) == 0) {
        lumra::log()->debug("Skip inactive interface");
        return {};
    }
    // The detail structure is a short header with the path running on behind it, so it is laid
    // over a larger, suitably aligned buffer.
    alignas(8) BYTE buffer[1024] = {};
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer);
    // This is the size of the fixed structure, not of the buffer; the buffer's size goes into the
    // call as its own argument.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, sizeof buffer, nullptr,
                                          nullptr)) {
        lumra::log()->debug("SetupDiGetDeviceInterfaceDetail failed");
        return {};
    }
    // The limit is what remains behind the header: with DevicePath at offset 4, (1024 - 4) / 2 =
    // 510 characters.
    return lumra::wide_from_buffer(detail->DevicePath,
                                   (sizeof buffer - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W,
                                                             DevicePath)) / sizeof(WCHAR));
}

// Stops at the first matching device that yields a path. A match whose interface is inactive or
// unreadable gives an empty path, so the loop moves on to later devices.
lumra::WString find_miniport_path() {
    HDEVINFO set = SetupDiGetClassDevsW(&kStoragePortInterface, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return {};
    lumra::WString path;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; path.empty() && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        if (!is_miniport_device(set, device)) continue;
        path = miniport_interface_path(set, device);
        if (!path.empty()) lumra::log()->debug("found path: {}", lumra::wide_to_utf8(path));
    }
    // The loop has no early return, so the set is released whether or not a path was found.
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

}  // namespace

// Both failures give an empty pointer, which callers must test before use. On success the handle
// passes to the shared LumraWinHandle.
std::shared_ptr<LumraHandle> lumra_os_open_kernel_handle() {
    lumra::WString path = find_miniport_path();
    if (path.empty()) {
        lumra::log()->error("No lumra kernel devif found....");
        return {};
    }
    // A handle opened with FILE_FLAG_OVERLAPPED expects an OVERLAPPED structure with its requests.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        lumra::log()->error("Failed to CreateFile: {}", GetLastError());
        return {};
    }
    return std::make_shared<LumraWinHandle>(handle);
}

