// The client's log: a console sink on the error stream and a size-rotated file
// "lumractl.log" in the product's logs folder. The file gets one line per invocation, the
// command line, so an administrator can see afterwards what was run on the machine.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lumractl::lulog {

enum class Level { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// Builds the sinks and the three loggers (file, console, combined), thresholds info.
void New();
// Flushes the loggers and closes the log file when it is open.
void Free();

void set_console_level(Level level);
void set_file_level(Level level);

// "<ProgramFiles>\Vantorix\logs\lumractl.log" (an unset variable leaves the prefix empty).
std::string log_file_path();

void file_log(Level level, std::string_view message);
void console_log(Level level, std::string_view message);
// The combined logger: both sinks, each at its own threshold; the file line carries the
// file logger's name.
void combined_log(Level level, std::string_view message);

template <typename... Args>
void FileInfof(fmt::format_string<Args...> format, Args&&... args) {
    file_log(Level::kInfo, fmt::format(format, std::forward<Args>(args)...));
}

// Line layouts, exposed for the tests of the layouts themselves.
std::string level_tag(Level level);
std::string file_line(std::string_view local_time, Level level, std::string_view name,
                      std::string_view message);
std::string console_line(Level level, std::string_view message);

}  // namespace lumractl::lulog
