// Not a test: the write throughput of a VD disk whose requests go through the group queues,
// the persistent group_responder kernel on the SIMT executor and one member NVMe controller
// (no parity), against raw pwrite of the same bytes in the same pieces to a file on the same
// file system. The VD has room for eight writers: each owns an eighth of it (64 MiB) and
// writes it over and over in 128 KiB requests, the VD's largest transfer.
//
// Two placements of the VD: at group block 0, as the first VD of a group always lies, each
// request is one group command; at group block 2 each is two (30 and 2 blocks), because the
// miniport cuts requests at group-block multiples of the transfer limit.
//
//   sim_vd_passthrough_benchmark [MiB per writer, default 256] [writer counts 1-8, default 1 4 8]
//   sim_vd_passthrough_benchmark at BLOCK [MiB per writer, default 256] [writers 1-8, default 4]
//   sim_vd_passthrough_benchmark idle [seconds, default 10]
//
// A larger size makes a longer run, for a profile of one writer count. "at" runs one placement
// alone and leaves out the raw pass, so that a profile sees only the pass-through path. "idle"
// writes nothing and prints what the rig costs at rest: the context switches per second of all
// its threads and the share of a core it uses.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gpulink_group_fixture.h"
#include "tests/bench/figures.h"

namespace gpulink_test {
namespace {

constexpr std::size_t kRequest = 128 * 1024;
constexpr std::size_t kRegion = 64 << 20;
constexpr int kMaxWriters = 8;

class Bench : public GroupGpuTest {
  public:
    explicit Bench(std::uint64_t vd_offset = 0) {
        vd_blocks_ = kMaxWriters * kRegion / 4096;
        vd_offset_ = vd_offset;
        namespace_bytes_ = (64ull << 20) + (vd_offset_ + vd_blocks_) * 4096;
    }
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }
    void open_vd() {
        Bytes b(8, 0);
        put<std::uint64_t>(b, 0, 1ull << 32);
        if (call(fn(0x911), b).error != 0) std::abort();
    }
    lumra::sim::VdDisk& disk() { return *disk_; }
    std::string dir() const { return host_->root(); }
};

template <class Write>
double run(int writers, std::size_t bytes_each, Write write) {
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            std::vector<std::uint8_t> buf(kRequest, std::uint8_t(w + 1));
            for (std::size_t done = 0; done < bytes_each; done += kRequest) {
                const std::uint64_t offset = w * kRegion + done % kRegion;
                if (!write(offset, buf.data())) failed = true;
            }
        });
    for (auto& t : threads) t.join();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
        std::fprintf(stderr, "a write failed\n");
        std::exit(1);
    }
    return double(bytes_each) * writers / s / 1e9;
}

// Voluntary and involuntary context switches of every thread of this process so far.
std::uint64_t context_switches() {
    std::uint64_t sum = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                sum += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    ::closedir(dir);
    return sum;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

}  // namespace
}  // namespace gpulink_test

int main(int argc, char** argv) {
    using namespace gpulink_test;
    if (argc > 1 && std::strcmp(argv[1], "idle") == 0) {
        const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
        Bench bench;
        bench.up();
        bench.open_vd();
        std::uint32_t done = 0;
        std::vector<std::uint8_t> block(4096, 1);
        if (bench.disk().write(0, block.data(), 4096, &done) != 0) return 1;
        // The threads settle into their sleep at rest first.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::uint64_t switches = context_switches();
        const double cpu = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("at rest: %.0f context switches/s, %.2f %% of a core\n",
                    double(context_switches() - switches) / s, 100 * (cpu_seconds() - cpu) / s);
        bench.down();
        return 0;
    }
    std::vector<std::uint64_t> placements = {0, 2};
    bool raw_pass = true;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "at") == 0) {
        placements = {std::strtoull(argv[2], nullptr, 10)};
        raw_pass = false;
        first = 3;
    }
    const std::size_t mib = argc > first ? std::strtoul(argv[first], nullptr, 10) : 256;
    const std::size_t bytes_each = mib << 20;
    std::vector<int> counts;
    for (int i = first + 1; i < argc; ++i) {
        const int writers = std::atoi(argv[i]);
        if (writers < 1 || writers > kMaxWriters) {
            std::fprintf(stderr, "writer counts are 1 to %d (each writes a region of its own)\n",
                         kMaxWriters);
            return 2;
        }
        counts.push_back(writers);
    }
    if (counts.empty()) counts = raw_pass ? std::vector<int>{1, 4, 8} : std::vector<int>{4};
    std::printf("load average %.1f\n", load_average());
    std::printf("VD at group block  writers  VD pass-through GB/s  raw pwrite GB/s  ratio\n");
    for (std::uint64_t vd_offset : placements) {
        Bench bench(vd_offset);
        bench.up();
        bench.open_vd();
        const std::string raw_path = bench.dir() + "/raw.img";
        const int fd = ::open(raw_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, kMaxWriters * kRegion) != 0) return 1;
        for (int writers : counts) {
            // One pass each first, so that both write over allocated, cached blocks.
            auto vd = [&](std::uint64_t offset, const std::uint8_t* data) {
                std::uint32_t done = 0;
                return bench.disk().write(offset, data, std::uint32_t(kRequest), &done) == 0 &&
                       done == kRequest;
            };
            auto raw = [&](std::uint64_t offset, const std::uint8_t* data) {
                return ::pwrite(fd, data, kRequest, off_t(offset)) == ssize_t(kRequest);
            };
            run(writers, kRegion, vd);
            if (raw_pass) run(writers, kRegion, raw);
            const double through = run(writers, bytes_each, vd);
            if (!raw_pass) {
                std::printf("%17llu  %7d  %20.3f  %15s  %5s\n", (unsigned long long)vd_offset,
                            writers, through, "-", "-");
                continue;
            }
            const double direct = run(writers, bytes_each, raw);
            std::printf("%17llu  %7d  %20.3f  %15.3f  %5.2f\n", (unsigned long long)vd_offset,
                        writers, through, direct, through / direct);
            if (!lumra::bench::figure("pass-through",
                                      "VD at block " + std::to_string(vd_offset) + ", " +
                                          std::to_string(writers) + " writers",
                                      through, "GB/s", "raw pwrite", direct, 3))
                return 1;
        }
        ::close(fd);
        bench.down();
    }
    std::printf("load average %.1f\n", load_average());
    return 0;
}
