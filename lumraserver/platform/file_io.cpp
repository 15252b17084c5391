#include "file_io.h"

#include "logger.h"

int lumra_os_read_file(const std::string& path, std::string& out, bool trim) {
    // A reader shares everything: a save that replaces the file meanwhile must not fail
    // because it is being read.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        lumra::log()->debug("Failed to open file {}: {}", path, error);
        return -static_cast<int>(error);
    }

    out.clear();
    char chunk[4096];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &read, nullptr)) {
            DWORD error = GetLastError();
            CloseHandle(file);
            return -static_cast<int>(error);
        }
        if (read == 0) break;
        out.append(chunk, read);
    }

    if (trim) {
        size_t end = out.find_last_not_of(" \t\r\n");
        out.erase(end == std::string::npos ? 0 : end + 1);
    }
    CloseHandle(file);
    return 0;
}

namespace {

int fail_write(const std::string& path, const std::string& temp, HANDLE file, DWORD error) {
    if (error == ERROR_SUCCESS) error = ERROR_DISK_FULL;
    lumra::log()->error("Failed to write file {}: {}", path, error);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    DeleteFileA(temp.c_str());
    return -static_cast<int>(error);
}

}  // namespace

// The text goes to a temporary file beside the target, which then replaces the target in one
// step: a crash or a full disk mid-save never leaves a cut file under the real name.
int lumra_os_write_file(const std::string& path, const std::string& text) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists) {
        // A read-only file is refused as a direct open would refuse it. The file itself is not
        // opened: a reader holding it open must not make the save fail (the replacement
        // below does not write into it).
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            lumra::log()->error("Failed to open {}: {}", path, ERROR_ACCESS_DENIED);
            return -static_cast<int>(ERROR_ACCESS_DENIED);
        }
    } else {
        attributes = FILE_ATTRIBUTE_NORMAL;
    }

    const std::string temp = path + ".tmp";
    DeleteFileA(temp.c_str());
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        lumra::log()->error("Failed to open {}: {}", path, error);
        return -static_cast<int>(error);
    }

    DWORD written = 0;
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
        return fail_write(path, temp, file, GetLastError());
    }
    if (!FlushFileBuffers(file)) return fail_write(path, temp, file, GetLastError());
    CloseHandle(file);

    if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail_write(path, temp, INVALID_HANDLE_VALUE, GetLastError());
    }
    return 0;
}

void close_and_invalidate_handle(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}
