/*
 * Filters, formats and writes log lines to two sinks, the error stream and a rotating file, each
 * with its own threshold. New must run before anything can reach the file; until then, and again
 * after Free, file lines are dropped silently while console lines still appear. The thresholds are
 * atomic, whereas the file pointer and logger name are plain globals set by New.
 */
#include "internal/lulog/lulog.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>

#include "internal/lulog/rotating_file.h"
#include "internal/luoutput/streams.h"
#include "internal/winsys/winsys.h"

namespace lumractl::lulog {
namespace {

std::atomic<Level> g_console_level{Level::kInfo};
std::atomic<Level> g_file_level{Level::kInfo};
std::unique_ptr<RotatingFile> g_file;
std::string g_name;

std::string local_time_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    // to_time_t yields whole seconds, so the milliseconds are taken separately from the same
    // instant: 1714558830123 gives 123.
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    // tm counts years from 1900 and months from 0, so 124 and 4 print as 2024-05.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

int colour_of(Level level) {
    switch (level) {
        case Level::kDebug:
            return 35;
        case Level::kInfo:
            return 32;
        case Level::kWarn:
            return 33;
        // Error and every level above it share red.
        default:
            return 31;
    }
}

}  // namespace

std::string level_tag(Level level) {
    switch (level) {
        case Level::kDebug:
            return "[DEBUG]";
        case Level::kInfo:
            return "[INFO]";
        case Level::kWarn:
            return "[WARN]";
        case Level::kError:
            return "[ERROR]";
        case Level::kDPanic:
            return "[DPANIC]";
        case Level::kPanic:
            return "[PANIC]";
        case Level::kFatal:
            return "[FATAL]";
    }
    return "[?????]";
}

std::string file_line(std::string_view local_time, Level level, std::string_view name,
                      std::string_view message) {
    return fmt::format("[{}] {} {} {}\n", local_time, level_tag(level), name, message);
}

std::string console_line(Level level, std::string_view message) {
    // The colour is reset right after the tag, so the message itself appears in the terminal's
    // default colour.
    return fmt::format("\x1b[{}m{}\x1b[0m {}\n", colour_of(level), level_tag(level), message);
}

std::string log_file_path() {
    return winsys::get_env("ProgramFiles").value_or("") + "\\Vantorix\\logs\\lumractl.log";
}

void New() {
    // Resets both thresholds, so levels chosen before New are lost; set them afterwards.
    g_console_level = Level::kInfo;
    g_file_level = Level::kInfo;
    // The process id tells apart the lines of several invocations that write to the same file.
    g_name = fmt::format("lumractl[{}]", winsys::process_id());
    g_file = std::make_unique<RotatingFile>(winsys::native_path(log_file_path()));
}

void Free() {
    luoutput::err().flush();
    g_file.reset();
}

void set_console_level(Level level) { g_console_level = level; }
void set_file_level(Level level) { g_file_level = level; }

void file_log(Level level, std::string_view message) {
    // The comparison relies on Level being declared in rising severity; reordering the enum would
    // change what gets filtered.
    if (g_file == nullptr || level < g_file_level.load()) return;
    g_file->write(file_line(local_time_now(), level, g_name, message));
}

void console_log(Level level, std::string_view message) {
    if (level < g_console_level.load()) return;
    luoutput::err() << console_line(level, message) << std::flush;
}

void combined_log(Level level, std::string_view message) {
    console_log(level, message);
    file_log(level, message);
}

}  // namespace lumractl::lulog
