// The resident memory of lumra_server on the default simulated machine: idle after its start,
// with four drive groups and eight VDs idle, and with all eight VDs written at once through
// their disks. Prints VmRSS, VmHWM and the split of the resident set from /proc, and the
// largest resident mappings at the end, so that what commits the memory can be seen.
//   lumra_e2e_server_memory_benchmark [SECONDS_OF_LOAD]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raid_support.h"

namespace {

using namespace lumra::e2e;
using namespace std::chrono_literals;
using nlohmann::json;

// The kB figures of /proc/PID/status that make up the resident set.
std::map<std::string, long> status_kb(pid_t pid) {
    // Each line has the form "VmRSS:     2048 kB": the text before the colon is the key, and atol
    // skips the blanks after it and stops at the unit. A key the kernel does not list stays out of
    // the map, so callers have to allow for its absence. Threads is a plain count, not kB.
    std::map<std::string, long> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key == "VmRSS" || key == "VmHWM" || key == "RssAnon" || key == "RssFile" ||
            key == "RssShmem" || key == "VmSize" || key == "Threads")
            out[key] = std::atol(line.c_str() + colon + 1);
    }
    return out;
}

void print(const char* what, pid_t pid) {
    const auto kb = status_kb(pid);
    // The map is const, so at() would throw on a missing key; the count check turns that into 0.0.
    // 2048 kB prints as 2.0 MiB.
    auto mib = [&](const char* key) { return kb.count(key) ? kb.at(key) / 1024.0 : 0.0; };
    std::printf(
        "%-34s VmRSS %7.1f MiB  VmHWM %7.1f MiB  (anon %6.1f, file %6.1f, shmem %6.1f)  "
        "VmSize %8.1f MiB  threads %ld\n",
        what, mib("VmRSS"), mib("VmHWM"), mib("RssAnon"), mib("RssFile"), mib("RssShmem"),
        mib("VmSize"), kb.count("Threads") ? kb.at("Threads") : 0L);
}

// The mappings with the largest resident sets, from /proc/PID/smaps.
void print_top_mappings(pid_t pid, size_t count) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, mapping;
    std::vector<std::pair<long, std::string>> rss;
    while (std::getline(in, line)) {
        // A mapping's header starts with a hex address range, and its first colon, in the device
        // number, comes after the first space. The colon test is needed because field names such
        // as "AnonHugePages:" also start with a hex digit, but have their colon before any space.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
            mapping = line;
        } else if (line.rfind("Rss:", 0) == 0) {
            // The Rss line follows the header it belongs to, so the last header seen names the
            // mapping.
            rss.emplace_back(std::atol(line.c_str() + 4), mapping);
        }
    }
    // Sorting through reverse iterators puts the largest first; equal sizes are ordered by the
    // mapping's text.
    std::sort(rss.rbegin(), rss.rend());
    std::printf("largest resident mappings:\n");
    for (size_t i = 0; i < std::min(count, rss.size()); ++i)
        std::printf("  %8.1f MiB  %s\n", rss[i].first / 1024.0, rss[i].second.c_str());
}

bool ok(const Result& r, const char* what) {
    if (r.exit_code == 0) return true;
    std::fprintf(stderr, "%s failed: %s%s\n", what, r.out.c_str(), r.err.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    FreshHost host;
    Scenario s;
    std::this_thread::sleep_for(3s);  // the start's own work settles
    print("idle, no drives", s.pid());

    // The groups below use drive numbers 0 to 5, so fewer than six drives cannot carry the layout.
    const MachineDrives machine = machine_drives(6);
    if (machine.files.size() < 6) return 1;
    if (!ok(s.client(machine.create_pd), "create pd")) return 1;
    // Four groups over the six drives, two VDs each.
    const char* groups[][2] = {{"RAID1", "0-1"}, {"RAID1", "2-3"}, {"RAID0", "4"}, {"RAID0", "5"}};
    for (int g = 0; g < 4; ++g) {
        if (!ok(s.client({"create", "dg", groups[g][0], groups[g][1], "-q"}), "create dg"))
            return 1;
        // The loop index serves as the group's number, which relies on groups being numbered from
        // 0 in the order they are created.
        for (int v = 0; v < 2; ++v)
            if (!ok(s.client({"create", "vd", std::to_string(g), "64MiB"}), "create vd")) return 1;
    }
    std::vector<int> disks;
    for (const auto& d : simctl_json({"disk", "list", "--json"}))
        if (d["kind"] == "vd_disk") disks.push_back(d["number"]);
    if (disks.size() != 8) {
        std::fprintf(stderr, "expected 8 VD disks, found %zu\n", disks.size());
        return 1;
    }
    std::this_thread::sleep_for(3s);
    print("4 groups, 8 VDs, idle", s.pid());

    const std::string data = random_bytes(16u << 20, "load");
    const std::string file = host.root() + "/load.bin";
    std::ofstream(file, std::ios::binary) << data;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    const auto began = std::chrono::steady_clock::now();
    for (int disk : disks) {
        // The disk number is captured by value because the loop variable changes; the rest is
        // shared by reference and must outlive the joins below.
        writers.emplace_back([&, disk] {
            uint64_t offset = 0;
            while (!stop) {
                const Result r = run(SIMCTL_BINARY, {"disk", "write", std::to_string(disk),
                                                     std::to_string(offset), file});
                // A failed write ends this writer alone; the others keep the load up, and the
                // count makes the program exit with 1.
                if (r.exit_code != 0) {
                    ++failures;
                    return;
                }
                written += data.size();
                // Offsets run 0, 16, 32 MiB and then wrap to 0, so each write ends within the
                // first 48 MiB of the 64 MiB VD.
                offset = (offset + data.size()) % (48u << 20);
            }
        });
    }
    long peak_kb = 0;
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(seconds)) {
        // Sampled every 100 ms, so a shorter peak can be missed here; VmHWM, printed after the
        // load, is the kernel's own high-water mark.
        peak_kb = std::max(peak_kb, status_kb(s.pid())["VmRSS"]);
        std::this_thread::sleep_for(100ms);
    }
    // Writers look at the flag only between writes, so the joins wait for writes under way. The
    // elapsed time is taken after them, so that it covers all the bytes counted.
    stop = true;
    for (auto& t : writers) t.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    print("after the write load", s.pid());
    std::printf(
        "write load: 8 VDs, %.1f MiB in %.1f s (%.1f MiB/s), %d writer failures; "
        "sampled peak VmRSS %.1f MiB\n",
        written / 1048576.0, elapsed, written / 1048576.0 / elapsed, failures.load(),
        peak_kb / 1024.0);
    print_top_mappings(s.pid(), 12);
    s.kill();
    return failures == 0 ? 0 : 1;
}
