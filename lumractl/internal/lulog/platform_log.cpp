/*
 * Sends what is logged through one named spdlog logger into the client's file log. Registration
 * puts the logger in spdlog's global registry, where code that looks it up by name finds it; each
 * message then passes through the sink, which maps its level and calls file_log.
 */
#include "internal/lulog/platform_log.h"

#include <memory>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "internal/lulog/lulog.h"

namespace lumractl::lulog {
namespace {

constexpr const char* kPlatformLogger = "lumra_server";

Level level_of(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return Level::kDebug;
        case spdlog::level::info:
            return Level::kInfo;
        case spdlog::level::warn:
            return Level::kWarn;
        default:
            // Critical has no case of its own and is logged as an error.
            return Level::kError;
    }
}

class FileLogSink : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        file_log(level_of(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
    }
    // Nothing to flush here, as the rotating file flushes after each record.
    void flush_() override {}
};

}  // namespace

void route_platform_log() {
    if (spdlog::get(kPlatformLogger)) return;
    auto logger =
        std::make_shared<spdlog::logger>(kPlatformLogger, std::make_shared<FileLogSink>());
    // Lets debug messages through to the sink, so the client's file threshold decides; trace stops
    // here.
    logger->set_level(spdlog::level::debug);
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // Registered by another thread in the meantime: that one serves as well.
    }
}

}  // namespace lumractl::lulog
