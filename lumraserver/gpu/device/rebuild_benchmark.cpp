// Rebuild speed on the simulated host: one member of a 4-member RAID 5 of NVMe controllers with
// backing files is replaced and rebuilt by the background pass, against the same work done
// straight on the files (read the three surviving members, XOR them with ISA-L, write the
// rebuilt member). Run by hand:
//   rebuild_benchmark [MiB per member, default 1024]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "vd_engine_host.h"
// After the host: the runtime's headers come before the kernels' dialect.
#include "engine_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumra::vd_engine::Bytes;
using lumra::vd_engine::VdEngineHost;

constexpr std::uint32_t kMembers = 4;
constexpr std::uint32_t kReplaced = 2;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class T>
T load(const T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

std::string member_file(VdEngineHost& h, std::uint32_t m) {
    return h.host_.host_.path("disks/nvme" + std::to_string(m) + "n1.img");
}

// The direct way: the surviving members' files read, XOR-ed and the result written.
double direct_mibs(VdEngineHost& h, std::uint64_t bytes) {
    int in[kMembers - 1];
    std::uint32_t i = 0;
    for (std::uint32_t m = 0; m < kMembers; ++m)
        if (m != kReplaced) in[i++] = ::open(member_file(h, m).c_str(), O_RDONLY);
    const std::string out_path = member_file(h, kReplaced) + ".direct";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    constexpr std::size_t kChunk = 1 << 20;
    // ISA-L's vector code loads its buffers aligned: a vector's 16-byte aligned data faults.
    std::vector<std::unique_ptr<std::uint8_t, decltype(&std::free)>> buf;
    for (std::uint32_t j = 0; j < kMembers; ++j)
        buf.emplace_back(static_cast<std::uint8_t*>(std::aligned_alloc(64, kChunk)), &std::free);
    const auto t0 = Clock::now();
    for (std::uint64_t off = 0; off < bytes; off += kChunk) {
        void* v[kMembers];
        for (std::uint32_t j = 0; j < kMembers - 1; ++j) {
            if (::pread(in[j], buf[j].get(), kChunk, off_t(off)) != ssize_t(kChunk)) return 0;
            v[j] = buf[j].get();
        }
        v[kMembers - 1] = buf[kMembers - 1].get();
        xor_gen(int(kMembers), int(kChunk), v);
        if (::pwrite(out, buf[kMembers - 1].get(), kChunk, off_t(off)) != ssize_t(kChunk)) return 0;
    }
    ::fdatasync(out);
    const double s = seconds_since(t0);
    for (int fd : in) ::close(fd);
    ::close(out);
    ::unlink(out_path.c_str());
    return double(bytes >> 20) / s;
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
        // Controllers large enough for the members and the 64 MiB metadata area behind them.
        for (auto& c : machine["nvme"]) c["namespaces"][0]["bytes"] = member_bytes + (64ull << 20);
    });
    const std::uint64_t rows = member_bytes / 4096;
    h.bring_up(lumra::vd_engine::kR5, kMembers, rows * (kMembers - 1), 0, 256);
    if (h.vd_ == nullptr || !h.running_) {
        std::fprintf(stderr, "bring-up failed\n");
        return 1;
    }
    h.stop_engine();

    // The member replaced by a blank drive in REBUILD from position 0, at the highest speed.
    lumra::IPCPage* ipc = h.ipc_;
    lumra::DGLaunchSlot& slot = ipc->active[0];
    const std::uint32_t inst = slot.members[kReplaced].instance;
    slot.state = 5;
    slot.members[kReplaced].state = 5;
    slot.rebuild_speed = 32;
    ipc->pd_state[inst] = 5;
    ipc->rebuild_pos[inst] = 0;
    ipc->rebuilding_dg_id = -1;
    const auto t0 = Clock::now();
    if (!h.relaunch()) {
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
    const double engine_s = seconds_since(t0);
    lumra::dev::EngineRun run{};
    cudaMemcpyFromSymbol(&run, g_run, sizeof(run));
    h.stop_engine();

    // The rebuilt file agrees with the others at a few rows.
    for (std::uint64_t row : {std::uint64_t(0), rows / 2, rows - 1}) {
        Bytes b[kMembers];
        void* v[kMembers];
        for (std::uint32_t m = 0; m < kMembers; ++m) {
            b[m] = h.backing(m, row * 4096, 4096);
            v[m] = b[m].data();
        }
        if (xor_check(int(kMembers), 4096, v) != 0) {
            std::fprintf(stderr, "row %llu does not add up after the rebuild\n",
                         (unsigned long long)row);
            return 1;
        }
    }
    const double direct = direct_mibs(h, member_bytes);
    std::printf("RAID5 of %u members, %llu MiB member rebuilt\n", kMembers,
                (unsigned long long)mib);
    std::printf("  engine: %.2f s, %.1f MiB/s\n", engine_s, double(mib) / engine_s);
    std::printf("  direct on the files: %.1f MiB/s\n", direct);
    std::printf("  GPU pool: %u pages; %u I/O warps with %u scratch pages each, the pass %u\n",
                run.pool_pages, run.io_warps, run.scratch_pages, run.pass_scratch_pages);
    return 0;
}
