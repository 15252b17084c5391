// CPU cost of the two long-running grids while every thread only polls: the engine's idle
// state. Reports the share of one core the process uses (the target is below 5 % per grid).
#include <sys/mman.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cuda_test_support.h"
#include "simt_test_kernels.h"

namespace {

// Sums user and system time over all threads of the process, so work on several cores at once can
// add more than one second per wall second. 2 s plus 500000 us gives 2.5.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void IdlePersistentGrids(benchmark::State& state) {
    // Anonymous pages start zeroed, so the running counts and the version begin at 0.
    auto* control = static_cast<simt_test::PersistentControl*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    cudaStream_t s1, s2;
    cudaStreamCreate(&s1);
    cudaStreamCreate(&s2);
    cudaFuncSetAttribute(persistent_secondary, cudaFuncAttributeMaxDynamicSharedMemorySize, 0x3DC0);
    cuda_test::launch(persistent_primary, 4, 384, 0x9200, s1, control);
    cuda_test::launch(persistent_secondary, 3, 1024, 0x3DC0, s2, control);
    // Waits for all 3072 and 1536 threads, so that launch cost stays out of the measurement.
    while (std::atomic_ref<std::uint32_t>(control->secondary_threads_running).load() < 3 * 1024 ||
           std::atomic_ref<std::uint32_t>(control->primary_threads_running).load() < 4 * 384)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    double cpu = 0, wall = 0;
    // Totals span all iterations: 0.12 CPU seconds over 3 s of wall time reports 4, for both grids
    // together.
    for (auto _ : state) {
        double c0 = cpu_seconds();
        auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += cpu_seconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    state.counters["core_share_percent"] = 100.0 * cpu / wall;

    // Polling threads leave when the version changes, so this must precede the synchronize, which
    // waits for them; the page is unmapped only once they are done.
    std::atomic_ref<std::uint64_t>(control->requested_version).fetch_add(1);
    cudaDeviceSynchronize();
    cudaStreamDestroy(s1);
    cudaStreamDestroy(s2);
    munmap(control, 4096);
}

BENCHMARK(IdlePersistentGrids)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
