// Rebuild speed on the simulated host: one member of a 4-member RAID 5 of NVMe controllers with
// backing files is replaced by a blank drive and rebuilt by the background pass, against the
// same work done straight on the files (read the three surviving members, XOR them with ISA-L,
// write the rebuilt member).
//
// The survivors hold random data (written straight into their files before the group starts),
// so a rebuild that leaves the new member blank, or rebuilds a part of it, fails the check:
// after every rebuild every row of the four members must XOR to zero. The replacement goes the
// way the service's takes: the member is replaced in the group by a drive it does not use yet,
// which joins in REBUILD from position 0; the members are reset and the group's launch prepared
// from the drive and group objects, as one cycle of the GPU thread does. The rebuild is done
// kRounds times, each onto a blank controller of its own, and the direct side takes its turn
// before each (after one untimed pass), so that both meet the machine and its page cache alike
// (measured once, right after the engine had written its member, the direct side ran at a third
// of its later speed). The direct side writes into a file of the same kind as the new member's
// (sparse, never written) and, like the engine, does not wait for its writes to reach the
// medium. Run by hand:
//   rebuild_benchmark [MiB per member, default 1024]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "lumraserver/platform/nvme_machine_test_support.h"
#include "tests/bench/figures.h"
#include "vd_engine_host.h"
// After the host: the runtime's headers come before the kernels' dialect.
#include "engine_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumra::vd_engine::Bytes;
using lumra::vd_engine::VdEngineHost;

constexpr std::uint32_t kMembers = 4;
constexpr std::uint32_t kReplaced = 2;
constexpr std::uint32_t kRounds = 3;
constexpr std::uint32_t kSpare = kMembers;  // the first of the blank controllers, one a round
constexpr std::size_t kChunk = 1 << 20;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class T>
T load(const T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

std::string controller_file(VdEngineHost& h, std::uint32_t controller) {
    return h.host_.host_.path("disks/nvme" + std::to_string(controller) + "n1.img");
}

// ISA-L's vector code loads its buffers aligned: a vector's 16-byte aligned data faults.
struct Buffers {
    std::vector<std::unique_ptr<std::uint8_t, decltype(&std::free)>> b;
    explicit Buffers(std::uint32_t count) {
        for (std::uint32_t j = 0; j < count; ++j)
            b.emplace_back(static_cast<std::uint8_t*>(std::aligned_alloc(64, kChunk)), &std::free);
    }
    std::uint8_t* operator[](std::uint32_t j) { return b[j].get(); }
};

// Random bytes over the first `bytes` of each surviving member's file.
bool fill_survivors(VdEngineHost& h, std::uint64_t bytes) {
    std::mt19937_64 rng(7);
    Buffers buf(1);
    for (std::uint32_t m = 0; m < kMembers; ++m) {
        if (m == kReplaced) continue;
        const int fd = ::open(controller_file(h, m).c_str(), O_WRONLY);
        if (fd < 0) return false;
        for (std::uint64_t off = 0; off < bytes; off += kChunk) {
            auto* words = reinterpret_cast<std::uint64_t*>(buf[0]);
            for (std::size_t i = 0; i < kChunk / 8; ++i) words[i] = rng();
            if (::pwrite(fd, buf[0], kChunk, off_t(off)) != ssize_t(kChunk)) return false;
        }
        ::close(fd);
    }
    return true;
}

// Every row of the first `bytes` of the members' files XORs to zero; the members are the
// controllers in `controllers`, in group order.
bool rows_add_up(VdEngineHost& h, const std::vector<std::uint32_t>& controllers,
                 std::uint64_t bytes) {
    std::vector<int> fds;
    for (std::uint32_t c : controllers)
        fds.push_back(::open(controller_file(h, c).c_str(), O_RDONLY));
    Buffers buf(kMembers);
    bool ok = true;
    for (std::uint64_t off = 0; ok && off < bytes; off += kChunk) {
        void* v[kMembers];
        for (std::uint32_t j = 0; j < kMembers; ++j) {
            if (::pread(fds[j], buf[j], kChunk, off_t(off)) != ssize_t(kChunk)) ok = false;
            v[j] = buf[j];
        }
        if (ok && xor_check(int(kMembers), int(kChunk), v) != 0) {
            for (std::size_t row = 0; row < kChunk / 4096; ++row) {
                void* r[kMembers];
                for (std::uint32_t j = 0; j < kMembers; ++j) r[j] = buf[j] + row * 4096;
                if (xor_check(int(kMembers), 4096, r) != 0) {
                    std::fprintf(stderr, "row %llu does not add up after the rebuild\n",
                                 (unsigned long long)(off / 4096 + row));
                    break;
                }
            }
            ok = false;
        }
    }
    for (int fd : fds) ::close(fd);
    return ok;
}

// The direct way: the surviving members' files read, XOR-ed and the result written into a
// sparse file of the new member's size.
double direct_mibs(VdEngineHost& h, std::uint64_t bytes) {
    int in[kMembers - 1];
    std::uint32_t i = 0;
    for (std::uint32_t m = 0; m < kMembers; ++m)
        if (m != kReplaced) in[i++] = ::open(controller_file(h, m).c_str(), O_RDONLY);
    const std::string out_path = controller_file(h, kSpare) + ".direct";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || ::ftruncate(out, off_t(bytes)) != 0) return 0;
    Buffers buf(kMembers);
    const auto t0 = Clock::now();
    for (std::uint64_t off = 0; off < bytes; off += kChunk) {
        void* v[kMembers];
        for (std::uint32_t j = 0; j < kMembers - 1; ++j) {
            if (::pread(in[j], buf[j], kChunk, off_t(off)) != ssize_t(kChunk)) return 0;
            v[j] = buf[j];
        }
        v[kMembers - 1] = buf[kMembers - 1];
        xor_gen(int(kMembers), int(kChunk), v);
        if (::pwrite(out, buf[kMembers - 1], kChunk, off_t(off)) != ssize_t(kChunk)) return 0;
    }
    const double s = seconds_since(t0);
    for (int fd : in) ::close(fd);
    ::close(out);
    ::unlink(out_path.c_str());
    return double(bytes >> 20) / s;
}

double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    if (mib == 0) {
        std::fprintf(stderr, "usage: rebuild_benchmark [MiB per member]\n");
        return 2;
    }
    const std::uint64_t member_bytes = mib << 20;
    VdEngineHost h([&](nlohmann::json& machine) {
        // The members and a blank controller for every round, large enough for the members and
        // the 64 MiB metadata area behind them.
        machine = lumra::test::nvme_machine(kMembers + kRounds, member_bytes + (64ull << 20));
    });
    const std::uint64_t rows = member_bytes / 4096;
    if (!fill_survivors(h, member_bytes)) {
        std::fprintf(stderr, "the survivors could not be filled\n");
        return 1;
    }
    // Up with the member to be replaced already gone: nothing the group does meanwhile writes
    // the survivors, so that their random bytes stay what the rebuild must add up to.
    h.bring_up(lumra::vd_engine::kR5, kMembers, rows * (kMembers - 1), 1u << kReplaced, 256);
    if (h.vd_ == nullptr || !h.running_) {
        std::fprintf(stderr, "bring-up failed\n");
        return 1;
    }
    h.stop_engine();
    std::printf("load average %.1f\n", load_average());
    if (direct_mibs(h, member_bytes) <= 0) {  // untimed: the survivors' pages once read
        std::fprintf(stderr, "the direct side failed\n");
        return 1;
    }
    double engine_s = 0, direct_s = 0;
    lumra::dev::EngineRun run{};
    for (std::uint32_t round = 0; round < kRounds; ++round) {
        const double direct = direct_mibs(h, member_bytes);
        if (direct <= 0) {
            std::fprintf(stderr, "the direct side failed\n");
            return 1;
        }
        direct_s += double(mib) / direct;
        // The replacement as the service makes it: a drive the group does not use takes the
        // member's place and joins in REBUILD; the next cycle resets it with the others and
        // prepares the launch.
        const std::uint32_t blank = kSpare + round;
        lumra::IPCPage* ipc = h.ipc_;
        auto spare = LumraPhysicalDrive::create(
            h.host_.kernel, h.dma_, h.gpu_, nullptr, ipc,
            lumra::test::DriveHost::record(int32_t(blank), lumra::test::nvme_nqn(int(blank)),
                                           kPdtNvmePci));
        if (!spare || spare->instance < 0 ||
            h.group_->replace_member(h.drives_[kReplaced], spare) != 0) {
            std::fprintf(stderr, "the replacement failed\n");
            return 1;
        }
        h.drives_[kReplaced]->unmap_doorbell();
        h.drives_[kReplaced] = spare;
        h.group_->set_rebuild_speed(luapi::RBS_EXTREME);  // the highest speed
        QueuePairChanges changes;
        std::uint32_t nrq = 65;
        h.reset_members(0, changes, nrq);
        if (::testing::Test::HasFatalFailure() || h.group_->state != luapi::DGS_RECOVERY) {
            std::fprintf(stderr, "the group did not go into recovery (state %d)\n",
                         int(h.group_->state));
            return 1;
        }
        ipc->rebuilding_dg_id = -1;
        const auto t0 = Clock::now();
        if (upload_nvme_qps(changes.take()) != 0 ||
            lumra_launch(init_after_upload, 4, 512, 0, nullptr) != cudaSuccess ||
            cudaDeviceSynchronize() != cudaSuccess || !h.relaunch()) {
            std::fprintf(stderr, "relaunch failed\n");
            return 1;
        }
        const std::uint64_t end = rows * 8;
        while (!(load(&ipc->rebuilding_dg_id) == 0 && load(&ipc->bg_end) == end &&
                 load(&ipc->bg_pos) == end)) {
            if (seconds_since(t0) > 600) {
                std::fprintf(stderr, "the rebuild did not end: %llu of %llu sectors\n",
                             (unsigned long long)load(&ipc->bg_pos), (unsigned long long)end);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double s = seconds_since(t0);
        engine_s += s;
        cudaMemcpyFromSymbol(&run, g_run, sizeof(run));
        h.stop_engine();
        std::vector<std::uint32_t> controllers;
        for (std::uint32_t m = 0; m < kMembers; ++m)
            controllers.push_back(m == kReplaced ? blank : m);
        if (!rows_add_up(h, controllers, member_bytes)) return 1;
        std::printf("  round %u: engine %.2f s, %.1f MiB/s; direct %.1f MiB/s\n", round + 1, s,
                    double(mib) / s, direct);
    }
    const double engine = double(mib) * kRounds / engine_s;
    const double direct = double(mib) * kRounds / direct_s;
    std::printf("RAID5 of %u members, %llu MiB member rebuilt %u times; every row checked\n",
                kMembers, (unsigned long long)mib, kRounds);
    std::printf("  engine: %.1f MiB/s\n", engine);
    std::printf("  direct on the files (ISA-L XOR): %.1f MiB/s\n", direct);
    std::printf("  GPU pool: %u pages; %u I/O warps with %u scratch pages each, the pass %u\n",
                run.pool_pages, run.io_warps, run.scratch_pages, run.pass_scratch_pages);
    if (!lumra::bench::figure("rebuild", "RAID5 x4 rebuild", engine, "MiB/s", "direct ISA-L",
                              direct))
        return 1;
    std::printf("load average %.1f\n", load_average());
    return 0;
}
