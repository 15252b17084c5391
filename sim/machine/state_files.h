// Small helpers for the shared files of a state directory: the machine-wide lock and
// whole-file JSON reads and atomic replacements.
#pragma once

#include <string>

#include "lumrasim/state.h"

#include <nlohmann/json.hpp>

namespace lumra::sim::state_files {

// The machine lock (flock on <root>/lock, re-entrant within a thread) of the state directory
// in force; `root` names it for the reader.
class StateLock {
public:
    explicit StateLock(const std::string& root);
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    lumra::sim::StateLock lock_;
};

// Reads a JSON file; returns null json when the file is missing or empty.
nlohmann::json read_json(const std::string& path);
// Writes to a temporary file and renames it over `path`, so readers see old or new, whole.
void write_json_atomic(const std::string& path, const nlohmann::json& value);
// Reads a decimal counter file (0 when missing) / writes one atomically.
uint64_t read_counter(const std::string& path);
void write_counter(const std::string& path, uint64_t value);

}  // namespace lumra::sim::state_files
