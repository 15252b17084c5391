// The fault soak as a long run: fault_soak_benchmark [RAID1|RAID5|RAID6|RAID10] [FAULTS] [SEED]
// [VD_MIB]. It prints one line per fault and then the figures: faults by kind, I/O, blocks
// checked, corrupt and lost, and every problem met with the events before it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fault_soak.h"

int main(int argc, char** argv) {
    using namespace lumra::e2e;
    const std::string mode = argc > 1 ? argv[1] : "RAID5";
    SoakOptions o;
    if (mode == "RAID1") {
        o.mode = {"RAID1", 2, 1, true};
    } else if (mode == "RAID5") {
        o.mode = {"RAID5", 3, 2, true};
    } else if (mode == "RAID6") {
        o.mode = {"RAID6", 4, 2, true};
        o.redundancy = 2;
    } else if (mode == "RAID10") {
        o.mode = {"RAID10", 4, 2, true};
    } else {
        std::fprintf(stderr, "usage: %s [RAID1|RAID5|RAID6|RAID10] [FAULTS] [SEED] [VD_MIB]\n",
                     argv[0]);
        return 2;
    }
    o.faults = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
    o.seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    o.vd_mib = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 32;
    o.log = &std::cout;
    FreshHost machine;
    const auto start = std::chrono::steady_clock::now();
    const SoakReport r = run_soak(o);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("\n%s: %zu faults in %.0f s (", mode.c_str(), r.faults, seconds);
    for (const auto& [kind, n] : r.faults_by_kind) std::printf(" %s %zu", kind.c_str(), n);
    std::printf(" )\nwrites %zu, reads %zu, refused writes %zu, refused reads %zu\n", r.writes,
                r.reads, r.write_errors, r.read_errors);
    std::printf("blocks checked %zu, corrupt %zu, lost %zu, group whole at the end: %s\n",
                r.blocks_checked, r.blocks_corrupt, r.blocks_lost, r.finished ? "yes" : "no");
    for (const auto& p : r.problems) std::printf("problem: %s\n", p.c_str());
    return r.problems.empty() && r.blocks_corrupt == 0 && r.blocks_lost == 0 ? 0 : 1;
}
