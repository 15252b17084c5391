// Not a test: the write throughput of a VD disk whose requests go through the group queues,
// the persistent group_responder kernel on the SIMT executor and one member NVMe controller
// (no parity), against raw pwrite of the same bytes in the same pieces to a file on the same
// file system. Each writer owns a quarter of the VD (64 MiB) and writes it over and over in
// 128 KiB requests, the VD's largest transfer.
//
//   sim_vd_passthrough_benchmark [MiB per writer, default 256] [writer counts, default 1 4]
//
// A larger size makes a longer run, for a profile of one writer count.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "gpulink_group_fixture.h"

namespace gpulink_test {
namespace {

constexpr std::size_t kRequest = 128 * 1024;
constexpr std::size_t kRegion = 64 << 20;

class Bench : public GroupGpuTest {
public:
    Bench() {
        vd_blocks_ = 4 * kRegion / 4096;
        namespace_bytes_ = (64ull << 20) + (vd_blocks_ + 2) * 4096;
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
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
        std::fprintf(stderr, "a write failed\n");
        std::exit(1);
    }
    return double(bytes_each) * writers / s / 1e9;
}

}  // namespace
}  // namespace gpulink_test

int main(int argc, char** argv) {
    using namespace gpulink_test;
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t bytes_each = mib << 20;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::clamp(std::atoi(argv[i]), 1, 4));  // a quarter of the VD each
    if (counts.empty()) counts = {1, 4};
    Bench bench;
    bench.up();
    bench.open_vd();
    const std::string raw_path = bench.dir() + "/raw.img";
    const int fd = ::open(raw_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, 4 * kRegion) != 0) return 1;
    std::printf("writers  VD pass-through GB/s  raw pwrite GB/s  ratio\n");
    for (int writers : counts) {
        // One pass each first, so that both write over allocated, cached blocks.
        auto vd = [&](std::uint64_t offset, const std::uint8_t* data) {
            std::uint32_t done = 0;
            return bench.disk().write(offset, data, std::uint32_t(kRequest), &done) == 0 && done == kRequest;
        };
        auto raw = [&](std::uint64_t offset, const std::uint8_t* data) {
            return ::pwrite(fd, data, kRequest, off_t(offset)) == ssize_t(kRequest);
        };
        run(writers, kRegion, vd);
        run(writers, kRegion, raw);
        const double through = run(writers, bytes_each, vd);
        const double direct = run(writers, bytes_each, raw);
        std::printf("%7d  %20.3f  %15.3f  %5.2f\n", writers, through, direct, through / direct);
    }
    ::close(fd);
    bench.down();
    return 0;
}
