/*
 * Gives callers that hold UTF-8 text access to the environment, the process id, file-name searches
 * and the exit code. Names and patterns pass through to_wide before a wide call, and a value read
 * comes back through to_utf8. Off Windows, path mapping and the exit code are handed to the
 * simulator library; on Windows the path is returned unchanged and the code is ignored.
 */
#include "internal/winsys/winsys.h"

#include <windows.h>

#include <fmt/format.h>

#include "internal/winsys/wide_text.h"

#ifndef _WIN32
#include <lumrasim/paths.h>
#include <lumrasim/process.h>
#include <lumrasim/text.h>
#endif

namespace lumractl::winsys {

std::optional<std::string> get_env(const std::string& name) {
    std::u16string wname = to_wide(name);
    DWORD needed = GetEnvironmentVariableW(wide_ptr(wname), nullptr, 0);
    if (needed == 0) return std::nullopt;
    // The size asked for includes the terminator, so the buffer has room for it; the resize below
    // drops it again.
    std::u16string value(needed, u'\0');
    DWORD got = GetEnvironmentVariableW(wide_ptr(wname), wide_ptr(value), needed);
    // On success the second call returns the length without the terminator, which is below needed.
    // A larger result means the value grew between the two calls and was not copied.
    if (got >= needed) return std::nullopt;
    value.resize(got);
    return to_utf8(value);
}

std::uint32_t process_id() { return GetCurrentProcessId(); }

std::size_t count_matching_paths(const std::string& pattern) {
    std::u16string wpattern = to_wide(pattern);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(wide_ptr(wpattern), &data);
    if (find == INVALID_HANDLE_VALUE) return 0;
    std::size_t count = 0;
    do {
        std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
        // A pattern such as "*" also matches the two directory entries for the folder and its
        // parent, which are not counted.
        if (name != u"." && name != u"..") ++count;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return count;
}

std::string native_path(const std::string& windows_path) {
#ifdef _WIN32
    return windows_path;
#else
    return lumra::sim::native_path(std::string_view(windows_path));
#endif
}

#ifdef _WIN32
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        std::wstring w(argv[i]);
        args.push_back(to_utf8(std::u16string(w.begin(), w.end())));
    }
    return args;
}
#endif

void record_exit_code(std::uint32_t code) {
#ifdef _WIN32
    (void)code;
#else
    lumra::sim::process::record_exit_code(code);
#endif
}

}  // namespace lumractl::winsys
