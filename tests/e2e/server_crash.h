// lumra_server killed with SIGKILL at random moments of a stream of configuration changes
// (VDs created and deleted, a group's setting edited; with group changes also a second group
// created and deleted and a member of it replaced) and started again each time. At every
// start the service must serve the whole configuration (never a new, empty one), hold every
// change it acknowledged, keep on every drive a copy of the configuration it loaded, and read
// back the data of a VD written before the first kill. On a host whose drives have volatile
// write caches each kill is also a power cut for the drives.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace lumra::e2e {

struct CrashOptions {
    size_t kills = 5;
    uint64_t seed = 1;
    std::ostream* log = nullptr;  // one line per kill when set
    bool group_changes = false;   // the second group's changes join the stream
};

struct CrashReport {
    size_t kills = 0;
    size_t changes_acknowledged = 0, changes_cut = 0;  // cut: the kill came before the answer
    size_t copies_checked = 0;
    double slowest_start_seconds = 0;           // from the start to the first SERVING health answer
    std::map<std::string, size_t> cut_by_kind;  // "create vd", "replace pd"...: kills during it
    std::vector<std::string> problems;
};

// Runs on the current simulated host (the caller makes it fresh).
CrashReport run_crash_test(const CrashOptions& options);

}  // namespace lumra::e2e
