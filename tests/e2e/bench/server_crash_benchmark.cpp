// The crash test as a long run: server_crash_benchmark [KILLS] [SEED]. KILLS SIGKILLs on a
// host whose drives write through, then KILLS on one whose drives have volatile write caches
// (each a power cut for the drives), with the second group's changes in the stream. It prints
// one line per kill, then the figures of each run and every problem met.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "e2e_support.h"
#include "server_crash.h"

int main(int argc, char** argv) {
    using namespace lumra::e2e;
    CrashOptions o;
    o.kills = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    o.seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    o.log = &std::cout;
    o.group_changes = true;
    size_t problems = 0;
    for (const bool power_cut : {false, true}) {
        if (power_cut) setenv("LUMRA_SIM_PROFILE", "volatile-cache", 1);
        FreshHost host;
        unsetenv("LUMRA_SIM_PROFILE");
        const auto start = std::chrono::steady_clock::now();
        const CrashReport r = run_crash_test(o);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf(
            "\n%zu %s in %.0f s: changes acknowledged %zu, cut %zu, drive copies "
            "checked %zu, slowest start %.1f s, problems %zu\n",
            r.kills, power_cut ? "power cuts" : "kills", seconds, r.changes_acknowledged,
            r.changes_cut, r.copies_checked, r.slowest_start_seconds, r.problems.size());
        for (const auto& [kind, n] : r.cut_by_kind)
            std::printf("  cut during %s: %zu\n", kind.c_str(), n);
        for (const auto& p : r.problems) std::printf("problem: %s\n", p.c_str());
        problems += r.problems.size();
    }
    return problems == 0 ? 0 : 1;
}
