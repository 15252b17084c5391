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
// The in-memory copy keeps the newest records within `records` and `bytes` of JSON text
// (0: the defaults, 200000 records and 64 MiB); older ones are dropped from memory only.
void set_memory_limit(size_t records, size_t bytes);
// Records dropped from memory since the state directory was set.
uint64_t dropped();

}  // namespace lumra::sim::trace
