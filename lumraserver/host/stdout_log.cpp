#include "lumraserver/host/stdout_log.h"

#include <ctime>

#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/install_paths.h"

namespace lumra {

std::string stdout_log_marker(time_t now) {
    char buffer[256] = {};
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    size_t length =
        std::strftime(buffer, sizeof(buffer), "========[%Y-%m-%d.%X]========\n", &local);
    return std::string(buffer, length);
}

StdoutLog::StdoutLog() : path_(get_stdout_log_path()) {
    handle_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_ALWAYS, 0, nullptr);
    std::string marker =
        stdout_log_marker(std::chrono::system_clock::to_time_t(lumra::clock::system_now()));
    if (handle_ != INVALID_HANDLE_VALUE) {
        SetFilePointer(handle_, 0, nullptr, FILE_END);
        DWORD written = 0;
        WriteFile(handle_, marker.data(), static_cast<DWORD>(marker.size()), &written, nullptr);
    }
    // Also when the open failed: the console sink's output is then lost, but never mixed into
    // the text the caller reads from the inherited standard output.
    SetStdHandle(STD_OUTPUT_HANDLE, handle_);
}

StdoutLog::~StdoutLog() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

}  // namespace lumra
