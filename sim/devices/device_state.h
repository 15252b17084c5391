// The volatile state of the storage devices, shared by every process of the machine and
// cleared by a sim reboot (it lives under <state>/run/): disk attributes (offline, read-only),
// cache information, the NVMe features of controllers on the system driver, and the counters
// tests read (flushes, layout deletions, volume locks).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumra::sim::device_state {

// The whole state: {"disks": {model: {...}}, "volumes": {guid: {...}}, "features": {...}}.
nlohmann::json get();
// What a disk I/O checks of its disk's entry (both false when never written); read from the
// state in memory while no process changed it.
struct DiskFlags {
    bool offline = false;
    bool read_only = false;
};
DiskFlags disk_flags(const std::string& model);
// Read-modify-write under the machine lock.
void update(const std::function<void(nlohmann::json&)>& change);

// Shortcuts for one disk's entry (an empty object when never written).
nlohmann::json disk(const std::string& model);
void update_disk(const std::string& model, const std::function<void(nlohmann::json&)>& change);
// Adds 1 to a counter of a disk or volume entry.
void count(const std::string& section, const std::string& key, const std::string& counter);

}  // namespace lumra::sim::device_state
