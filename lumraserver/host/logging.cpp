#include "lumraserver/host/logging.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <chrono>
#include <cstdio>

#include "lumraserver/host/native_path.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/win_api.h"

#ifndef _WIN32
#include <spdlog/sinks/ansicolor_sink.h>
#endif

namespace lumra {

namespace {

// The console sink writes to the standard-output handle current now, which the static
// redirect has pointed at the stdout log, not to the stream the process inherited.
spdlog::sink_ptr make_console_sink() {
#ifdef _WIN32
    return std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
#else
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) {
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(out), 0);
        FILE* stream = fd >= 0 ? _fdopen(fd, "a") : nullptr;
        if (stream != nullptr) {
            return std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex> >(
                stream, spdlog::color_mode::automatic);
        }
    }
    // No stdout log: the console sink's output is lost, as it would be on Windows.
    return std::make_shared<spdlog::sinks::null_sink_mt>();
#endif
}

}  // namespace

LoggingSetup setup_logging(ShutdownCleaner& cleaner, const std::string& log_file_path) {
    LoggingSetup setup;
    setup.console = make_console_sink();
    try {
        setup.file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            native_path(log_file_path), kLogFileBytes, kLogFilesKept);
    } catch (const spdlog::spdlog_ex& e) {
        std::fprintf(stderr, "Failed to open log file %s: %s\n", log_file_path.c_str(), e.what());
    }

    std::vector<spdlog::sink_ptr> sinks{setup.console};
    if (setup.file) sinks.push_back(setup.file);
    setup.logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());

    cleaner.add([] { spdlog::shutdown(); });

    setup.console->set_level(spdlog::level::info);
    if (setup.file) setup.file->set_level(spdlog::level::debug);

    spdlog::set_level(spdlog::level::debug);
    spdlog::flush_on(spdlog::level::info);
    spdlog::flush_every(std::chrono::seconds(3));
    spdlog::drop(kLoggerName);
    spdlog::initialize_logger(setup.logger);
    spdlog::set_default_logger(setup.logger);
    return setup;
}

}  // namespace lumra
