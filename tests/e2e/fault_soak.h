// A fault soak of one redundant group: verified random writes and reads through the VD disk
// against a model of what was acknowledged, while members are pulled, put back, replaced and
// rebuilt at random (never beyond the group's redundancy) and drives are slowed down or given
// errors through fault rules.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "raid_support.h"

namespace lumra::e2e {

struct SoakOptions {
    Mode mode;
    size_t redundancy = 1;  // members the group may lose at once
    size_t faults = 10;
    uint64_t seed = 1;
    size_t vd_mib = 32;
    size_t ios_per_fault = 4;   // verified writes and reads between two faults
    std::ostream* log = nullptr;  // one line per fault when set
    // Pull a member while another one rebuilds.
    bool pull_while_rebuilding = true;
    // A drive replaced earlier and put back stands in again later.
    bool reuse_replaced_drives = true;
};

struct SoakReport {
    size_t faults = 0;
    // By kind; "pull-rebuilding" counts the pulls made while another member rebuilt.
    std::map<std::string, size_t> faults_by_kind;
    size_t writes = 0, reads = 0;
    size_t write_errors = 0, read_errors = 0;  // I/O the VD disk refused within redundancy
    size_t blocks_checked = 0;
    size_t blocks_corrupt = 0;  // read back with data that was never acknowledged there
    size_t blocks_lost = 0;     // unreadable in the final check with the group whole again
    std::vector<std::string> problems;  // each refused I/O, loss or stall, with its history
    bool finished = false;      // the group came back to OPTIMAL at the end
};

// Runs on the current simulated host (the caller makes it fresh).
SoakReport run_soak(const SoakOptions& options);

}  // namespace lumra::e2e
