// The service's one logger, "lumra_server". The service entry creates and registers it; code
// that runs before that (or in a test that has not registered one) logs to spdlog's default
// logger instead, so a log call never dereferences an empty pointer.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace lumra {

inline constexpr const char* kLoggerName = "lumra_server";

inline std::shared_ptr<spdlog::logger> log() {
    if (auto logger = spdlog::get(kLoggerName)) return logger;
    return spdlog::default_logger();
}

}  // namespace lumra
