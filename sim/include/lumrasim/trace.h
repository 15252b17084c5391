// The stand-in's trace: every action a test may assert, as JSON lines in
// <state>/run/trace/<pid>.jsonl and in memory. Tracing never changes the Win32 last error.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumra::sim::trace {

// Records {"kind": kind, "t_ms": sim time, "tid": thread, ...fields}.
void emit(std::string_view kind, nlohmann::json fields = nlohmann::json::object());
// The records of this process (all kinds when `kind` is empty), oldest first.
std::vector<nlohmann::json> events(std::string_view kind = {});
size_t count(std::string_view kind);
void clear();

}  // namespace lumra::sim::trace
