// What it costs on the executor to hand a step's page work from the warp that runs a role to
// the lanes that do it, per hand-off, with no page work in it:
// - team: the leader of a warp hands a job to the 31 other lanes of its own warp and meets
//   them again (two warp barriers), as the engine's I/O warps do;
// - grids: a warp of one grid posts the job in device memory, a warp of a second grid on
//   another stream (the parity engine of the pair's secondary grid) polls for it, hands it to
//   its own lanes as above and posts the answer, which the first polls for; both poll with
//   pauses as the engine's warps do, in blocks of the pair's sizes.
// Each figure is the device's own time over all hand-offs divided by their number (the
// median of a few runs), so the launches do not count.
//   sim_cuda_handoff_benchmark [hand-offs per run, default 20000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cuda_test_support.h"
#include "simt_test_kernels.h"

namespace {

struct HandoffWords {
    std::uint32_t job;     // the leader's job for its lanes (team) or the posted job (grids)
    std::uint32_t done;    // the answer of the other grid
    std::uint32_t stop;    // lanes leave their loop
    std::uint32_t seen;    // jobs the lanes saw, checked by the host
    std::uint64_t t0_ns, t1_ns;
};

}  // namespace

SIMT_DEVVAR(HandoffWords, handoff_words, sizeof(HandoffWords));

namespace {

// Lanes 1-31 of a warp: a job at each barrier pair until stop.
// The end of a job and the start of the next are one call, as the engine's followers make it.
SIMT_DEV void follow_jobs() {
    simt::syncwarp(simt::kFullMask);
    while (handoff_words.stop == 0) {
        if (simt::lane_id() == 1) ++handoff_words.seen;
        simt::syncwarp_twice(simt::kFullMask);
    }
}

SIMT_DEV void hand_to_lanes(std::uint32_t job) {
    handoff_words.job = job;
    simt::syncwarp(simt::kFullMask);
    simt::syncwarp(simt::kFullMask);
}

SIMT_DEV void release_lanes() {
    handoff_words.stop = 1;
    simt::syncwarp(simt::kFullMask);
}

}  // namespace

// One block of the primary grid's size; warp 0 hands `n` jobs to its own lanes.
SIMT_KERNEL(384, handoff_team, std::uint32_t n) {
    if (simt::warp_id() != 0) return;
    if (simt::lane_id() != 0) return follow_jobs();
    handoff_words.t0_ns = simt::globaltimer_ns();
    for (std::uint32_t i = 1; i <= n; ++i) hand_to_lanes(i);
    handoff_words.t1_ns = simt::globaltimer_ns();
    release_lanes();
}

// The requesting warp: posts job i, waits for its answer.
SIMT_KERNEL(384, handoff_requester, std::uint32_t n) {
    if (simt::warp_id() != 0 || simt::lane_id() != 0) return;
    handoff_words.t0_ns = simt::globaltimer_ns();
    for (std::uint32_t i = 1; i <= n; ++i) {
        simt::st_release_sys(&handoff_words.job, i);
        while (simt::ld_acquire_sys(&handoff_words.done) != i) simt::pause(2000);
    }
    handoff_words.t1_ns = simt::globaltimer_ns();
}

// The engine's warp in a block of the secondary grid's size: takes each job, hands it to its
// lanes, answers.
SIMT_KERNEL(1024, handoff_engine, std::uint32_t n) {
    if (simt::warp_id() != 0) return;
    if (simt::lane_id() != 0) return follow_jobs();
    for (std::uint32_t i = 1; i <= n; ++i) {
        while (simt::ld_acquire_sys(&handoff_words.job) != i) simt::pause(2000);
        hand_to_lanes(i);
        simt::st_release_sys(&handoff_words.done, i);
    }
    release_lanes();
}

namespace {

HandoffWords read_words() {
    HandoffWords w{};
    cudaMemcpyFromSymbol(&w, handoff_words, sizeof w);
    return w;
}

void reset_words() {
    const HandoffWords zero{};
    cudaMemcpyToSymbol(handoff_words, &zero, sizeof zero);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t n = argc > 1 ? std::uint32_t(std::strtoul(argv[1], nullptr, 10)) : 20000;
    constexpr int kRuns = 5;
    unsetenv("LUMRA_SIM_ROOT");  // no machine: the GPU's defaults, host time
    std::vector<double> team_us, grids_us;
    for (int r = 0; r < kRuns; ++r) {
        reset_words();
        cuda_test::launch(handoff_team, 1, 384, 0, nullptr, n);
        cudaDeviceSynchronize();
        HandoffWords w = read_words();
        if (w.seen != n) {
            std::fprintf(stderr, "team: the lanes saw %u of %u jobs\n", w.seen, n);
            return 1;
        }
        team_us.push_back(double(w.t1_ns - w.t0_ns) / 1000.0 / n);

        reset_words();
        cudaStream_t s1, s2;
        cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking);
        cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking);
        cuda_test::launch(handoff_engine, 1, 1024, 0, s2, n);
        cuda_test::launch(handoff_requester, 1, 384, 0, s1, n);
        cudaDeviceSynchronize();
        cudaStreamDestroy(s1);
        cudaStreamDestroy(s2);
        w = read_words();
        if (w.seen != n || w.done != n) {
            std::fprintf(stderr, "grids: %u of %u jobs answered\n", w.done, n);
            return 1;
        }
        grids_us.push_back(double(w.t1_ns - w.t0_ns) / 1000.0 / n);
    }
    std::printf("load average %.1f\n", [] {
        double l = 0;
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(f, "%lf", &l) != 1) l = 0;
            std::fclose(f);
        }
        return l;
    }());
    std::printf("hand-off within a warp (32 lanes):          %8.2f us (min %.2f, max %.2f)\n",
                median(team_us), *std::min_element(team_us.begin(), team_us.end()),
                *std::max_element(team_us.begin(), team_us.end()));
    std::printf("hand-off to the other grid's engine warp:   %8.2f us (min %.2f, max %.2f)\n",
                median(grids_us), *std::min_element(grids_us.begin(), grids_us.end()),
                *std::max_element(grids_us.begin(), grids_us.end()));
    return 0;
}
