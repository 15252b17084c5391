// The executor's costs that tests and the data path pay again and again: a launch (fibers
// and block threads set up and torn down), a relaunch of the persistent pair, and a
// memory-bound grid-stride copy through the dialect's accessors and with plain loads.
//
// Targets: a relaunch of the persistent pair (4 x 384 threads with 0x9200 B of dynamic shared
// memory on one stream, 3 x 1024 with 0x3DC0 B on another) in at most 5 ms; the copy through
// the accessors within 1.5x of plain loads and at least 2 GB/s with 4 blocks.
//
//   sim_cuda_launch_benchmark [seconds per figure, default 1] [launch|relaunch|copy]
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cuda_test_support.h"
#include "simt_test_kernels.h"

SIMT_DEVVAR(std::uint32_t, bench_blocks_ran, 4);

// Thread 0 of every block counts its block, so a launch that did not run is noticed.
SIMT_KERNEL(1024, bench_empty) {
    if (threadIdx.x == 0) simt::atomic_add<simt::relaxed, simt::device>(&bench_blocks_ran, 1u);
}

SIMT_KERNEL(1024, bench_copy_plain, const std::uint64_t* src, std::uint64_t* dst, std::uint64_t n) {
    const std::uint64_t stride = std::uint64_t(gridDim.x) * blockDim.x;
    for (std::uint64_t i = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride)
        dst[i] = src[i];
}

SIMT_KERNEL(1024, bench_copy_accessors, const std::uint64_t* src, std::uint64_t* dst,
            std::uint64_t n) {
    const std::uint64_t stride = std::uint64_t(gridDim.x) * blockDim.x;
    for (std::uint64_t i = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride)
        simt::st_relaxed_sys(&dst[i], simt::ld_relaxed_sys(&src[i]));
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void check(cudaError_t e, const char* what) {
    if (e == cudaSuccess) return;
    std::fprintf(stderr, "%s: %s\n", what, cudaGetErrorName(e));
    std::exit(1);
}

template <class T>
T load(T& word) {
    return std::atomic_ref<T>(word).load();
}

// Launches of an empty kernel, back to back on one stream.
void launches_per_second(unsigned int blocks, unsigned int threads, double budget) {
    cudaStream_t s;
    check(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), "stream");
    check(cuda_test::launch(bench_empty, blocks, threads, 0, s), "warm-up launch");
    check(cudaStreamSynchronize(s), "warm-up");
    std::uint32_t zero = 0;
    check(cudaMemcpyToSymbol(bench_blocks_ran, &zero, 4), "reset counter");
    unsigned int n = 0;
    const auto t0 = Clock::now();
    do {
        check(cuda_test::launch(bench_empty, blocks, threads, 0, s), "launch");
        check(cudaStreamSynchronize(s), "synchronize");
        ++n;
    } while (seconds_since(t0) < budget);
    const double elapsed = seconds_since(t0);
    std::uint32_t ran = 0;
    check(cudaMemcpyFromSymbol(&ran, bench_blocks_ran, 4), "read counter");
    if (ran != n * blocks) std::printf("  !! %u of %u blocks ran\n", ran, n * blocks);
    std::printf("launch %ux%-5u %9.1f launches/s  %8.3f ms per launch\n", blocks, threads,
                n / elapsed, 1e3 * elapsed / n);
    cudaStreamDestroy(s);
}

// Launch of the persistent pair until every thread runs, then the stop through the version
// words until both grids have exited: what one relaunch of the engine's grids costs.
void persistent_pair_relaunch(double budget) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(cudaHostRegister(page, 4096, cudaHostRegisterMapped), "register");
    auto* c = static_cast<simt_test::PersistentControl*>(page);
    cudaStream_t s1, s2;
    check(cudaStreamCreate(&s1), "stream 1");
    check(cudaStreamCreate(&s2), "stream 2");
    check(cudaFuncSetAttribute(persistent_secondary, cudaFuncAttributeMaxDynamicSharedMemorySize,
                               0x3DC0),
          "attribute");
    std::vector<double> ms, start_ms;
    const auto t0 = Clock::now();
    do {
        std::memset(page, 0, 4096);
        const auto r0 = Clock::now();
        check(cuda_test::launch(persistent_primary, 4, 384, 0x9200, s1, c), "primary");
        check(cuda_test::launch(persistent_secondary, 3, 1024, 0x3DC0, s2, c), "secondary");
        while (load(c->primary_threads_running) < 4 * 384 ||
               load(c->secondary_threads_running) < 3 * 1024) {
            std::this_thread::yield();  // the block threads need the cores more
        }
        start_ms.push_back(1e3 * seconds_since(r0));
        std::atomic_ref<std::uint64_t>(c->requested_version).store(1);
        check(cudaStreamSynchronize(s1), "sync 1");
        check(cudaStreamSynchronize(s2), "sync 2");
        ms.push_back(1e3 * seconds_since(r0));
    } while (seconds_since(t0) < budget || ms.size() < 5);
    std::sort(ms.begin(), ms.end());
    std::sort(start_ms.begin(), start_ms.end());
    const double median = ms[ms.size() / 2];
    std::printf(
        "relaunch of the pair (4x384 + 3x1024)  median %8.3f ms (all running after %.3f ms)  "
        "min %8.3f  max %8.3f  (%zu runs; target 5 ms)%s\n",
        median, start_ms[start_ms.size() / 2], ms.front(), ms.back(), ms.size(),
        median > 5.0 ? "  ABOVE TARGET" : "");
    cudaStreamDestroy(s1);
    cudaStreamDestroy(s2);
    cudaHostUnregister(page);
    munmap(page, 4096);
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct CopyRate {
    double gb_per_s;
    double cores;  // CPU time of the process over the time that passed
};

// A grid-stride copy between two device allocations; GB/s of bytes copied, launch included.
CopyRate copy_rate(void (*kernel)(const std::uint64_t*, std::uint64_t*, std::uint64_t),
                   unsigned int blocks, std::uint64_t* src, std::uint64_t* dst, std::uint64_t n,
                   double budget) {
    cudaStream_t s;
    check(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), "stream");
    check(cuda_test::launch(kernel, blocks, 1024, 0, s, src, dst, n), "warm-up copy");
    check(cudaStreamSynchronize(s), "warm-up");
    unsigned int runs = 0;
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    do {
        check(cuda_test::launch(kernel, blocks, 1024, 0, s, src, dst, n), "copy");
        check(cudaStreamSynchronize(s), "copy");
        ++runs;
    } while (seconds_since(t0) < budget);
    const double elapsed = seconds_since(t0);
    const CopyRate rate{double(runs) * double(n * 8) / elapsed / 1e9,
                        (cpu_seconds() - c0) / elapsed};
    cudaStreamDestroy(s);
    return rate;
}

void copies(double budget) {
    const std::uint64_t n = (64ull << 20) / 8;
    std::uint64_t *src = nullptr, *dst = nullptr;
    check(cudaMalloc(reinterpret_cast<void**>(&src), n * 8), "malloc src");
    check(cudaMalloc(reinterpret_cast<void**>(&dst), n * 8), "malloc dst");
    std::vector<std::uint64_t> pattern(n);
    for (std::uint64_t i = 0; i < n; ++i) pattern[i] = i * 0x9E3779B97F4A7C15ull;
    check(cudaMemcpy(src, pattern.data(), n * 8, cudaMemcpyHostToDevice), "fill");
    for (unsigned int blocks : {1u, 4u}) {
        check(cudaMemset(dst, 0, n * 8), "clear");
        const CopyRate plain = copy_rate(bench_copy_plain, blocks, src, dst, n, budget);
        check(cudaMemset(dst, 0, n * 8), "clear");
        const CopyRate accessors = copy_rate(bench_copy_accessors, blocks, src, dst, n, budget);
        std::vector<std::uint64_t> back(n);
        check(cudaMemcpy(back.data(), dst, n * 8, cudaMemcpyDeviceToHost), "read back");
        const bool same = back == pattern;
        const bool slow =
            accessors.gb_per_s * 1.5 < plain.gb_per_s || (blocks == 4 && accessors.gb_per_s < 2.0);
        // Fewer cores than blocks: the machine was busy with other work.
        std::printf(
            "copy 64 MiB, %u x 1024 threads   plain %7.3f GB/s (%.2f cores)  accessors %7.3f GB/s "
            "(%.2f cores)  ratio %5.2f%s%s\n",
            blocks, plain.gb_per_s, plain.cores, accessors.gb_per_s, accessors.cores,
            plain.gb_per_s / accessors.gb_per_s, same ? "" : "  WRONG DATA",
            slow ? "  MISSES TARGET" : "");
    }
    // For scale: one host memcpy of the same bytes.
    std::vector<std::uint64_t> a(pattern), b(n);
    const auto t0 = Clock::now();
    unsigned int runs = 0;
    do {
        std::memcpy(b.data(), a.data(), n * 8);
        ++runs;
    } while (seconds_since(t0) < budget / 4);
    std::printf("host memcpy of 64 MiB            %7.3f GB/s\n",
                runs * double(n * 8) / seconds_since(t0) / 1e9);
    cudaFree(src);
    cudaFree(dst);
}

}  // namespace

int main(int argc, char** argv) {
    const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string only = argc > 2 ? argv[2] : "";
    // No machine: the GPU's defaults, host time.
    unsetenv("LUMRA_SIM_ROOT");
    if (only.empty() || only == "launch") {
        launches_per_second(1, 1024, budget);
        launches_per_second(4, 1024, budget);
    }
    if (only.empty() || only == "relaunch") persistent_pair_relaunch(budget);
    if (only.empty() || only == "copy") copies(budget);
    return 0;
}
