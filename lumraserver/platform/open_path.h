// A device path (UTF-8) opened for the queries of the storage layer, closed with the object.
#pragma once

#include <string>

#include "logger.h"
#include "string_convert.h"
#include "win_api.h"

namespace lumra {

class OpenPath {
public:
    // Read and write access, read and write sharing. A failure logs "Failed to CreateFile"
    // unless the caller reports it in its own words.
    explicit OpenPath(const std::string& path, bool log_failure = true) {
        const WString wide = utf8_to_wide(path);
        handle_ = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            error_ = GetLastError();
            if (log_failure) log()->error("Failed to CreateFile {}: {}", path, error_);
        }
    }
    ~OpenPath() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    OpenPath(const OpenPath&) = delete;
    OpenPath& operator=(const OpenPath&) = delete;

    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    DWORD system_error() const { return error_; }
    int error_code() const { return -static_cast<int>(error_); }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD error_ = 0;
};

}  // namespace lumra
