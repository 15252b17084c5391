// The executor's idle state: the CPU cost of the two long-running grids while every thread
// only polls (also with a coordinator thread that polls the tails of 4 groups x 128 queues,
// 512 words, in every pass), and how long a sleeping grid takes to see a word it polls change.
//
// Targets: an idle grid costs below 5 % of one core; a change of a polled word is seen
// within a few hundred microseconds (median below 500 us), and at once after
// notify_device().
#include <sys/mman.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cuda_test_support.h"
#include "simt_test_kernels.h"

constexpr unsigned int kCoordinatorWords = 512;

// The primary grid of the pair, whose thread 0 of block 0 also polls every queue tail.
SIMT_KERNEL(384, coordinated_primary, simt_test::PersistentControl* control,
            const std::uint32_t* tails) {
    simt::atomic_add<simt::relaxed, simt::system>(&control->primary_threads_running, 1u);
    std::uint32_t seen = 0;
    for (;;) {
        if (blockIdx.x == 0 && threadIdx.x == 0)
            for (unsigned int q = 0; q < kCoordinatorWords; ++q)
                seen += simt::ld_acquire_sys(&tails[q]);
        if (simt::ld_acquire_sys(&control->requested_version) !=
            simt::ld_acquire_sys(&control->running_version))
            break;
        simt::pause();
    }
    simt::syncthreads();
    if (seen != 0)
        simt::atomic_add<simt::relaxed, simt::system>(&control->shared_private_errors, 1u);
    simt::atomic_add<simt::relaxed, simt::system>(&control->primary_exited, 1u);
}

namespace {

constexpr double kTargetCoreSharePerGrid = 5.0;
constexpr double kTargetWakeUs = 500.0;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

template <class T>
T* host_page() {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Device code reaches host memory only once it is registered (at its host address).
    cudaHostRegister(p, 4096, cudaHostRegisterMapped);
    return static_cast<T*>(p);
}

// Measures the process's CPU share over the benchmark's iterations of one second each.
void measure_idle(benchmark::State& state, int grids) {
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        double c0 = cpu_seconds();
        auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += cpu_seconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    const double share = 100.0 * cpu / wall;
    state.counters["core_share_percent"] = share;
    state.counters["core_share_percent_per_grid"] = share / grids;
    state.counters["target_per_grid"] = kTargetCoreSharePerGrid;
    if (share / grids >= kTargetCoreSharePerGrid) state.SetLabel("ABOVE TARGET");
}

void IdlePersistentGrids(benchmark::State& state) {
    auto* control = host_page<simt_test::PersistentControl>();
    auto* tails = host_page<std::uint32_t>();
    cudaStream_t s1, s2;
    cudaStreamCreate(&s1);
    cudaStreamCreate(&s2);
    cudaFuncSetAttribute(persistent_secondary, cudaFuncAttributeMaxDynamicSharedMemorySize, 0x3DC0);
    if (state.range(0) == 3)
        cuda_test::launch(coordinated_primary, 4, 384, 0x9200, s1, control, tails);
    else
        cuda_test::launch(persistent_primary, 4, 384, 0x9200, s1, control);
    const bool both = state.range(0) >= 2;
    if (both) cuda_test::launch(persistent_secondary, 3, 1024, 0x3DC0, s2, control);
    while ((both &&
            std::atomic_ref<std::uint32_t>(control->secondary_threads_running).load() < 3 * 1024) ||
           std::atomic_ref<std::uint32_t>(control->primary_threads_running).load() < 4 * 384)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    measure_idle(state, both ? 2 : 1);

    std::atomic_ref<std::uint64_t>(control->requested_version).fetch_add(1);
    cudaDeviceSynchronize();
    cudaStreamDestroy(s1);
    cudaStreamDestroy(s2);
    cudaHostUnregister(control);
    munmap(control, 4096);
    cudaHostUnregister(tails);
    munmap(tails, 4096);
}

// Arg 0: the host only stores the word; arg 1: it also calls notify_device(), as the
// stand-in's device models do after they post.
void WakeLatency(benchmark::State& state) {
    unsetenv("LUMRA_SIM_ROOT");
    auto* words = host_page<simt_test::PingPong>();
    cudaStream_t s;
    cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
    cuda_test::launch(ping_pong, 1, 384, 0, s, words);
    const bool notify = state.range(0) == 1;
    std::vector<double> us;
    std::uint32_t value = 0;
    for (auto _ : state) {
        // Long enough for every thread to be parked and the block to sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++value;
        const auto t0 = std::chrono::steady_clock::now();
        std::atomic_ref<std::uint32_t>(words->ping).store(value);
        if (notify) lumra::sim::cuda::notify_device();
        while (std::atomic_ref<std::uint32_t>(words->pong).load() != value) {
        }
        // Until the grid's answer, by its own timer: without a named machine device time is
        // the host's steady clock, and the host thread's own rescheduling does not count.
        const auto answered = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(std::atomic_ref<std::uint64_t>(words->pong_ns).load()));
        us.push_back(std::chrono::duration<double, std::micro>(answered - t0).count());
    }
    // The median: on a shared machine the tail is the host scheduler's, not the executor's.
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    state.counters["wake_median_us"] = median;
    state.counters["wake_p90_us"] = us[us.size() * 9 / 10];
    state.counters["wake_max_us"] = us.back();
    state.counters["target_us"] = kTargetWakeUs;
    if (median >= kTargetWakeUs) state.SetLabel("ABOVE TARGET");
    std::atomic_ref<std::uint32_t>(words->stop).store(1);
    cudaStreamSynchronize(s);
    cudaStreamDestroy(s);
    cudaHostUnregister(words);
    munmap(words, 4096);
}

// Arg 1: the primary grid; 2: the pair; 3: the pair with the coordinator polling 512 words.
BENCHMARK(IdlePersistentGrids)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->ArgName("setup")
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(WakeLatency)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("notify")
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
