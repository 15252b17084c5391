/*
 * Opens a device path without the overlapped flag and wraps the handle, which is closed with its
 * last owner.
 */
#include "driver_handle.h"

#include "logger.h"
#include "string_convert.h"

LumraWinHandle::~LumraWinHandle() {
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, some other Win32 calls with null;
    // neither may be closed.
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

std::shared_ptr<LumraHandle> lumra_os_open_device_handle(const std::string& path) {
    lumra::WString wide = lumra::utf8_to_wide(path);
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        lumra::log()->error("Failed to CreateFile() {}: {}", path, GetLastError());
        return {};
    }
    return std::make_shared<LumraWinHandle>(handle);
}
