// Small helpers for the shared files of a state directory: whole-file JSON reads and atomic
// replacements. Their callers hold the machine lock, lumra::sim::StateLock (lumrasim/state.h).
#pragma once

#include <string>

#include "lumrasim/state.h"

#include <nlohmann/json.hpp>

namespace lumra::sim::state_files {

// Reads a JSON file; returns null json when the file is missing or empty.
nlohmann::json read_json(const std::string& path);
// Writes to a temporary file and renames it over `path`, so readers see old or new, whole.
void write_json_atomic(const std::string& path, const nlohmann::json& value);
// Reads a decimal counter file (0 when missing) / writes one atomically.
uint64_t read_counter(const std::string& path);
void write_counter(const std::string& path, uint64_t value);

}  // namespace lumra::sim::state_files
