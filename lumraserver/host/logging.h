// The service's one logger "lumra_server": a colour console sink into the process's current
// standard output (the stdout log file once the redirect ran) at info, and a rotating file
// "logs\lumra_server.log" (100 MiB x 7) at debug; flushed on info and every 3 seconds.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace lumra {

class ShutdownCleaner;

struct LoggingSetup {
    spdlog::sink_ptr console;
    spdlog::sink_ptr file;  // null when the log file could not be opened
    std::shared_ptr<spdlog::logger> logger;
};

inline constexpr size_t kLogFileBytes = 104857600;
inline constexpr size_t kLogFilesKept = 7;

// Builds the logger over the two sinks, makes it the default logger and adds the logging
// library's shutdown to the cleaner. A log file that cannot be opened leaves the console
// sink alone (said once on the standard error stream).
LoggingSetup setup_logging(ShutdownCleaner& cleaner, const std::string& log_file_path);

}  // namespace lumra
