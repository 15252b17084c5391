// The crash test as a long run: server_crash_benchmark [KILLS] [SEED]. It prints one line per
// kill, then the figures and every problem met.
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
    FreshHost host;
    const auto start = std::chrono::steady_clock::now();
    const CrashReport r = run_crash_test(o);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("\n%zu kills in %.0f s: changes acknowledged %zu, cut by the kill %zu, drive "
                "copies checked %zu, slowest start %.1f s, problems %zu\n",
                r.kills, seconds, r.changes_acknowledged, r.changes_cut, r.copies_checked,
                r.slowest_start_seconds, r.problems.size());
    for (const auto& p : r.problems) std::printf("problem: %s\n", p.c_str());
    return r.problems.empty() ? 0 : 1;
}
