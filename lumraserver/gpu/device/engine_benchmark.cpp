// Bandwidth of the data path on the simulated host: sequential 1 MiB writes and reads through
// a VD's disk of RAID 0, 5 and 6 groups against the same bytes written and read straight in
// the members' backing files, and random 4 KiB writes per second on RAID 5 against the same
// read-modify-writes done straight on the files (read the data and the parity block, XOR, write
// both; also on controllers with seven I/O queues, of which each drive takes five: the run has
// four I/O warps); sequential 1 MiB writes of four and of eight writers at once, each on its own
// share of the VD (against one writer's direct pwrite); the CPU that the idle run costs, all of it
// and the executor's threads alone (per grid of the pair); and the read commands the members'
// controllers took for each MiB of the timed sequential reads (a member's part of a VD request's
// piece is one run of pages, parity pages included, so the count is a command per member and
// piece), and the write commands for each MiB of the timed sequential writes, one writer and
// several (a step of whole rows takes only their parity pages of scratch, so that a member's
// part of a piece is one run here too); a RAID 6 of 18 among the groups, also on a GPU pool
// that leaves every I/O warp a few scratch rows of k + 2 pages only. The disk is opened once per
// writer, so that what is measured is the transfers and not the opens.
//
// Both sides meet the same conditions. The sequential passes take turns, 8 MiB at a time: the
// MiBs through the VD are followed by the same MiBs straight on files of the direct side (files
// of their own beside the members', as large, in the same directory: the members' hold the
// VD's data while the engine runs), so that whatever else the machine does at the time weighs on
// both alike (measured one after the other, one binary's ratio moved by up to ten times from
// run to run on a shared machine). Every pass is preceded by an untimed one over the same
// bytes, so neither pays for the first allocation of a file's blocks or a cold page cache. The
// buffers are of one kind for every group and both sides: 2 MiB aligned, on a huge page where
// the kernel gives one. (They were plain 1 MiB vectors: the allocator maps the first ones of a
// process on their own and takes later ones from its heap, and the kernel copied file data
// into the first group's four to six times slower than into a later group's, which made the
// first group's direct reads that much slower than every other row's.) Every MiB carries its
// own bytes, and what the VD reads back is compared with what was written to it (outside the
// timed spans). Lines starting with "figure" give the
// figures to scripts/bench. Run by hand:
//   engine_benchmark [MiB per pass, default 64]
// or, to profile one phase of one group (attach a profiler while it loops):
//   engine_benchmark MiB RAID0|RAID5|RAID6 write|read|random|writers4|writers8 SECONDS
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <lumrasim/miniport_device.h>
#include <lumrasim/nvme_controller.h>

#include "lumraserver/platform/nvme_machine_test_support.h"
#include "lumraserver/platform/open_path.h"
#include "vd_engine_host.h"
// After the host: the runtime's headers come before the kernels' dialect.
#include "engine_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumra::vd_engine::Bytes;
using lumra::vd_engine::VdEngineHost;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the executor's threads (named "simt-..."): the grids' own cost, without the
// simulated drives and miniport beside them.
double executor_cpu_seconds() {
    double ticks = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("simt-", 0) != 0) continue;
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the name in parentheses: state is field 3, utime 14, stime 15.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        ticks += double(utime + stime);
    }
    closedir(d);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// What ended the idle blocks' sleeps over one phase, per request of the phase: a block that
// waited for a change nobody announced shows as woken by the monitor's look or by its park
// time-out, with the time it lay asleep before (idle blocks' time-outs included); and the
// slowest request of the phase, which a lost wake-up would hold up for the park time-out.
class WakeWindow {
  public:
    WakeWindow()
        : start_(lumra::sim::cuda::idle_wake_stats()),
          answers_(answers()),
          cpu0_(cpu_seconds()),
          t0_(Clock::now()) {}
    // One request, timed.
    template <class F>
    bool timed(F&& f) {
        const auto t0 = Clock::now();
        const bool ok = f();
        const auto ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        std::uint64_t seen = slowest_ns_.load();
        while (ns > seen && !slowest_ns_.compare_exchange_weak(seen, ns)) {
        }
        return ok;
    }
    void print(const std::string& phase, std::uint64_t requests) const {
        const double cpu = cpu_seconds() - cpu0_, wall = seconds_since(t0_);
        const lumra::sim::cuda::IdleWakeStats now = lumra::sim::cuda::idle_wake_stats();
        const lumra::sim::MiniportCounters later = answers();
        const double per = requests == 0 ? 0 : 1.0 / double(requests);
        auto d = [&](std::uint64_t a, std::uint64_t b) { return double(a - b) * per; };
        std::printf(
            "wake-ups per request, %s (%llu requests): sleeps %.2f (deep %.2f), not slept "
            "%.2f, notify %.2f, block store %.2f, monitor change %.3f, monitor due %.3f, "
            "deep time-out %.3f, shallow time-out %.2f, spun to change %.2f; late %.3f ms "
            "in all; slowest request %.3f ms\n",
            phase.c_str(), static_cast<unsigned long long>(requests), d(now.sleeps, start_.sleeps),
            d(now.deep_sleeps, start_.deep_sleeps), d(now.not_slept, start_.not_slept),
            d(now.by_notify, start_.by_notify), d(now.by_block_store, start_.by_block_store),
            d(now.by_monitor_change, start_.by_monitor_change),
            d(now.by_monitor_due, start_.by_monitor_due),
            d(now.deep_timed_out, start_.deep_timed_out),
            d(now.shallow_timed_out, start_.shallow_timed_out),
            d(now.spun_to_change, start_.spun_to_change),
            double(now.late_ns - start_.late_ns) / 1e6, double(slowest_ns_.load()) / 1e6);
        std::printf(
            "group answers, %s: %lld on the announcing thread, %lld found by the poller; "
            "%lld submitter sleeps ended at their time-out, %lld with the answer there\n",
            phase.c_str(),
            static_cast<long long>(later.gpu_answers_inline - answers_.gpu_answers_inline),
            static_cast<long long>(later.gpu_answers_by_poller - answers_.gpu_answers_by_poller),
            static_cast<long long>(later.answer_waits_timed_out - answers_.answer_waits_timed_out),
            static_cast<long long>(later.answer_wake_ups_missed - answers_.answer_wake_ups_missed));
        // The process's CPU time over the phase (every thread: writers, grids, drive models).
        std::printf("cost per request, %s: %.1f us of CPU, %.1f us of wall time\n", phase.c_str(),
                    1e6 * cpu * per, 1e6 * wall * per);
    }

  private:
    static lumra::sim::MiniportCounters answers() {
        const std::shared_ptr<lumra::sim::Miniport> m = lumra::sim::owned_miniport();
        return m ? m->counters() : lumra::sim::MiniportCounters{};
    }
    lumra::sim::cuda::IdleWakeStats start_;
    lumra::sim::MiniportCounters answers_;
    double cpu0_;
    Clock::time_point t0_;
    std::atomic<std::uint64_t> slowest_ns_{0};
};

// Read (or write) commands the members' controllers have taken so far.
std::uint64_t member_commands(const VdEngineHost& h, bool read) {
    std::uint64_t commands = 0;
    const auto miniport = lumra::sim::owned_miniport();
    if (miniport == nullptr) return 0;
    for (const auto& d : h.drives_)
        if (const auto c = miniport->controller_of_instance(d->instance))
            commands += read ? c->counters().host_read_commands : c->counters().host_write_commands;
    return commands;
}

// The VD's disk, opened once: sequential transfers at explicit offsets.
class Disk {
  public:
    explicit Disk(const std::string& path) : path_(path) {}
    bool ok() const { return path_.ok(); }
    bool transfer(void* data, std::uint64_t offset, std::uint32_t bytes, bool read) {
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(offset);
        if (!SetFilePointerEx(path_.get(), to, nullptr, FILE_BEGIN)) return false;
        DWORD moved = 0;
        const BOOL done = read ? ReadFile(path_.get(), data, bytes, &moved, nullptr)
                               : WriteFile(path_.get(), data, bytes, &moved, nullptr);
        return done && moved == bytes;
    }

  private:
    lumra::OpenPath path_;
};

// What one phase of one group is run for alone (for a profiler attached meanwhile).
struct Only {
    std::string group;  // "RAID0", "RAID5", "RAID6"; empty: everything once
    std::string phase;  // "write", "read", "random"
    double seconds = 0;
};

struct Figures {
    double idle_core = 0;            // share of one core the idle process costs
    double idle_grid = 0;            // of that, the executor's threads, per grid
    // Four and eight writers at once, each on its own share of the VD.
    double parallel_write_mibs[2] = {0, 0};
    double write_mibs = 0, read_mibs = 0, direct_write_mibs = 0, direct_read_mibs = 0,
           random_iops = 0, direct_random_iops = 0;
    double read_commands_per_mib = 0;  // member read commands of the timed sequential read pass
    // Member write commands per MiB of the timed sequential write passes: one writer, then four
    // and eight at once.
    double write_commands_per_mib[3] = {0, 0, 0};
    bool reads_match = true;         // every MiB the VD read back was the one written
};

// A transfer buffer, 2 MiB aligned and on a huge page where the kernel gives one.
class Buffer {
  public:
    static constexpr std::size_t kAlign = 2 << 20;
    explicit Buffer(std::size_t bytes) : bytes_(bytes), mapped_(bytes + kAlign) {
        void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        map_ = static_cast<std::uint8_t*>(p);
        data_ = map_ + (kAlign - reinterpret_cast<std::uintptr_t>(map_) % kAlign) % kAlign;
        ::madvise(data_, bytes_, MADV_HUGEPAGE);
        std::memset(data_, 0, bytes_);
    }
    ~Buffer() { ::munmap(map_, mapped_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return bytes_; }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }

  private:
    std::size_t bytes_, mapped_;
    std::uint8_t* map_ = nullptr;
    std::uint8_t* data_ = nullptr;
};

// The bytes of MiB `i` of a pass: the random chunk with the MiB's number in the first word of
// every 4 KiB block, so that a MiB read from the wrong place does not compare equal.
void stamp(const Buffer& base, std::uint64_t i, Buffer& out) {
    std::memcpy(out.data(), base.data(), base.size());
    for (std::size_t b = 0; b < out.size(); b += 4096) {
        std::uint64_t word;
        std::memcpy(&word, &out[b], sizeof word);
        word ^= i + 1;
        std::memcpy(&out[b], &word, sizeof word);
    }
}

// Open files, closed with the set.
struct FileSet {
    std::vector<int> fds;
    FileSet() = default;
    FileSet(const FileSet&) = delete;
    FileSet& operator=(const FileSet&) = delete;
    ~FileSet() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// Time spent in the transfers alone: the clock runs around each one, not around the
// preparation and the checks between them.
class Stopwatch {
  public:
    template <class F>
    bool time(F&& f) {
        const auto t0 = Clock::now();
        const bool ok = f();
        spent_ += std::chrono::duration<double>(Clock::now() - t0).count();
        return ok;
    }
    double seconds() const { return spent_; }

  private:
    double spent_ = 0;
};

// Random 4 KiB writes straight on the members' files of a RAID 5 layout: for each, the data
// block and its row's parity block read, the parity updated by XOR with the old and the new
// data, both written.
double direct_rmw_iops(const std::vector<int>& fds, const lumra::vd_engine::Layout& layout,
                       std::uint64_t vd_offset, std::uint64_t vd_blocks, std::uint64_t ops,
                       std::mt19937& rng) {
    alignas(64) std::uint8_t data[4096], parity[4096], fresh[4096];
    std::memset(fresh, 0x5A, sizeof fresh);
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < ops; ++i) {
        const std::uint64_t b = vd_offset + rng() % vd_blocks;
        const auto where = lumra::vd_engine::copies_of(layout, b)[0];
        const std::uint64_t row = b / layout.k;
        const std::uint32_t p = layout.n - 1 - std::uint32_t(row % layout.n);
        if (::pread(fds[where.first], data, 4096, off_t(where.second)) != 4096 ||
            ::pread(fds[p], parity, 4096, off_t(row * 4096)) != 4096)
            return 0;
        for (std::size_t j = 0; j < 4096; ++j) parity[j] ^= data[j] ^ fresh[j];
        if (::pwrite(fds[where.first], fresh, 4096, off_t(where.second)) != 4096 ||
            ::pwrite(fds[p], parity, 4096, off_t(row * 4096)) != 4096)
            return 0;
    }
    return double(ops) / seconds_since(t0);
}

constexpr int kRandomOps = 2000;
// The sequential passes take turns with the direct side this many MiB at a time.
constexpr std::uint64_t kTurnMiB = 8;
constexpr std::uint64_t kWriters[2] = {4, 8};

Figures measure(const std::string& name, std::uint16_t mode, std::uint32_t n, std::uint32_t queues,
                std::uint32_t gpu_pages, std::uint64_t mib, bool random, const Only& only) {
    Figures f;
    const std::uint32_t k = lumra::vd_engine::data_count(mode, n);
    const std::uint64_t vd_blocks = mib * 256;
    const std::uint64_t total = (vd_blocks / k + 64) * k;
    VdEngineHost h([&](nlohmann::json& machine) {
        if (machine["nvme"].size() < n) machine = lumra::test::nvme_machine(n);
        if (gpu_pages != 0) machine["miniport"]["gpu_pgnr"] = gpu_pages;
        if (queues != 0)
            for (auto& c : machine["nvme"]) c["io_queues"] = queues;
    });
    h.bring_up(mode, n, total, 0, vd_blocks);
    if (h.vd_ == nullptr || !h.running_) {
        std::fprintf(stderr, "mode %u: bring-up failed\n", unsigned(mode));
        return f;
    }
    lumra::dev::EngineRun run{};
    cudaMemcpyFromSymbol(&run, g_run, sizeof(run));
    std::printf("%-12s GPU pool: %u pages; %u I/O warps with %u scratch pages each\n", name.c_str(),
                run.pool_pages, run.io_warps, run.scratch_pages);
    // Idle: the grids run with nothing to do (no driver traffic after the bring-up).
    if (only.group.empty()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu0 = cpu_seconds(), grids0 = executor_cpu_seconds();
        const auto idle0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double idle_s = seconds_since(idle0);
        f.idle_core = (cpu_seconds() - cpu0) / idle_s;
        f.idle_grid = (executor_cpu_seconds() - grids0) / idle_s / 2;  // the persistent pair
    }
    Buffer base(1 << 20), chunk(1 << 20), back(1 << 20);
    // The direct side of the sequential passes: MiB i on file i % n at (i / n) MiB.
    FileSet direct;
    for (std::uint32_t m = 0; m < n; ++m)
        direct.fds.push_back(::open(
            h.host_.host_.path("disks/direct" + std::to_string(m) + ".img").c_str(),
            O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto direct_mib = [&](bool read, std::uint64_t i, Buffer& buf) {
        const int fd = direct.fds[i % n];
        const off_t at = off_t((i / n) << 20);
        return fd >= 0 && (read ? ::pread(fd, buf.data(), buf.size(), at)
                                : ::pwrite(fd, buf.data(), buf.size(), at)) == ssize_t(buf.size());
    };
    std::mt19937 rng(1);
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = std::uint8_t(rng());
    Disk disk(h.vd_->devpath);
    if (!disk.ok()) {
        std::fprintf(stderr, "mode %u: the VD's disk does not open\n", unsigned(mode));
        return f;
    }
    // One pass of the sequential phase over the VD, or passes for `only.seconds`; `mibs`
    // null: one untimed pass. A timed pass counts the members' commands of its kind.
    auto sequential = [&](bool read, double* mibs) {
        std::uint64_t moved = 0;
        Stopwatch clock, direct_clock;
        WakeWindow wakes;
        const std::uint64_t commands = member_commands(h, read);
        const auto t0 = Clock::now();
        do {
            for (std::uint64_t i = 0; i < mib; ++i, ++moved) {
                if (!read) stamp(base, i, chunk);
                Buffer& buf = read ? back : chunk;
                if (!clock.time([&] {
                        return wakes.timed([&] {
                            return disk.transfer(buf.data(), i << 20, std::uint32_t(buf.size()),
                                                 read);
                        });
                    }))
                    return false;
                if (read) {
                    stamp(base, i, chunk);
                    if (std::memcmp(back.data(), chunk.data(), chunk.size()) != 0) f.reads_match = false;
                }
                // The direct side's turn after every kTurnMiB: the engine's idle blocks fall
                // asleep in the other side's turn, and a turn of one MiB would charge the VD a
                // wake-up a request that back-to-back requests never pay.
                if ((i + 1) % kTurnMiB != 0 && i + 1 != mib) continue;
                for (std::uint64_t j = i - i % kTurnMiB; j <= i; ++j) {
                    if (!read) stamp(base, j, chunk);
                    if (!direct_clock.time([&] { return direct_mib(read, j, buf); })) return false;
                }
            }
        } while (mibs && seconds_since(t0) < only.seconds);
        if (mibs) {
            *mibs = double(moved) / clock.seconds();
            (read ? f.direct_read_mibs : f.direct_write_mibs) = double(moved) / direct_clock.seconds();
            wakes.print(name + (read ? " seq read" : " seq write"), moved);
            (read ? f.read_commands_per_mib : f.write_commands_per_mib[0]) =
                double(member_commands(h, read) - commands) / double(moved);
        }
        return true;
    };
    auto random_writes = [&] {
        Bytes page(4096, 0x5A);
        std::uint64_t ops = 0;
        WakeWindow wakes;
        const auto t0 = Clock::now();
        do {
            for (int i = 0; i < kRandomOps; ++i, ++ops) {
                const std::uint64_t at = (rng() % vd_blocks) * 4096;
                if (!wakes.timed([&] { return disk.transfer(page.data(), at, 4096, false); }))
                    return false;
            }
        } while (seconds_since(t0) < only.seconds);
        f.random_iops = double(ops) / seconds_since(t0);
        wakes.print(name + " 4K random write", ops);
        return true;
    };
    // `count` writers at once, each on its own share of the VD, for one pass or passes for
    // `only.seconds`; MiB/s, 0 when a write failed.
    auto parallel_writes = [&](std::uint64_t count, double* commands_per_mib) {
        WakeWindow wakes;
        const std::uint64_t commands = member_commands(h, false);
        const auto t0 = Clock::now();
        std::uint64_t moved = 0;
        std::atomic<int> failed{0};
        do {
            std::vector<std::thread> writers;
            for (std::uint64_t w = 0; w < count; ++w)
                writers.emplace_back([&, w] {
                    Disk own(h.vd_->devpath);
                    Buffer mine(1 << 20);
                    for (std::uint64_t i = w * mib / count; i < (w + 1) * mib / count; ++i) {
                        stamp(base, i, mine);
                        if (!wakes.timed([&] {
                                return own.transfer(mine.data(), i << 20,
                                                    std::uint32_t(mine.size()), false);
                            }))
                            ++failed;
                    }
                });
            for (auto& t : writers) t.join();
            moved += mib / count * count;
        } while (failed == 0 && seconds_since(t0) < only.seconds);
        wakes.print(name + " seq write " + std::to_string(count) + " writers", moved);
        *commands_per_mib = double(member_commands(h, false) - commands) / double(moved);
        return failed == 0 ? double(moved) / seconds_since(t0) : 0.0;
    };
    if (!only.group.empty()) {
        // Reads of bytes written before, not of never-written blocks.
        const bool done =
            only.phase == "write"    ? sequential(false, &f.write_mibs)
            : only.phase == "read"   ? sequential(false, nullptr) && sequential(true, &f.read_mibs)
            : only.phase == "random" ? random_writes()
            : only.phase == "writers4"
                ? (f.parallel_write_mibs[0] = parallel_writes(4, &f.write_commands_per_mib[1])) > 0
            : only.phase == "writers8"
                ? (f.parallel_write_mibs[1] = parallel_writes(8, &f.write_commands_per_mib[2])) > 0
                : false;
        if (!done) std::fprintf(stderr, "phase %s failed\n", only.phase.c_str());
        h.stop_engine();
        return f;
    }
    if (!sequential(false, nullptr) || !sequential(false, &f.write_mibs) ||
        !sequential(true, nullptr) || !sequential(true, &f.read_mibs))
        return f;
    for (int wi = 0; wi < 2; ++wi)
        f.parallel_write_mibs[wi] =
            parallel_writes(kWriters[wi], &f.write_commands_per_mib[1 + wi]);
    if (random && !random_writes()) return f;
    h.stop_engine();

    // The random writes' read-modify-writes straight on the members' files, once untimed first.
    FileSet members;
    for (std::uint32_t m = 0; m < n; ++m)
        members.fds.push_back(::open(
            h.host_.host_.path("disks/nvme" + std::to_string(m) + "n1.img").c_str(), O_RDWR));
    if (random) {
        const lumra::vd_engine::Layout layout{mode, n, k, total};
        direct_rmw_iops(members.fds, layout, h.vd_offset_, vd_blocks, kRandomOps, rng);
        f.direct_random_iops =
            direct_rmw_iops(members.fds, layout, h.vd_offset_, vd_blocks, kRandomOps, rng);
    }
    return f;
}

double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

void figure(const char* group, const char* what, double value, const char* unit,
            const char* against, double reference) {
    std::printf("figure\tengine\t%s %s\t%.1f\t%s\t%s\t%.1f\n", group, what, value, unit, against,
                reference);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    Only only;
    if (argc == 5) {
        only.group = argv[2];
        only.phase = argv[3];
        only.seconds = std::strtod(argv[4], nullptr);
    } else if (argc != 1 && argc != 2) {
        std::fprintf(stderr,
                     "usage: %s [MiB] [RAID0|RAID5|RAID6|\"RAID6 x18\"|\"RAID5 x3 7q\" "
                     "write|read|random|writers4|writers8 "
                     "SECONDS]\n",
                     argv[0]);
        return 2;
    }
    struct Row {
        const char* name;
        std::uint16_t mode;
        std::uint32_t n;
        std::uint32_t queues;  // I/O queues of each controller; 0: the default machine's
        std::uint32_t gpu_pages = 0;  // the driver's GPU pool; 0: the default machine's
    };
    const Row rows[] = {{"RAID0 x3", 1, 3, 0},
                        {"RAID5 x3", 4, 3, 0},
                        {"RAID6 x4", 5, 4, 0},
                        {"RAID6 x18", 5, 18, 0},
                        {"RAID6 x18 small", 5, 18, 0, 2048},
                        {"RAID5 x3 7q", 4, 3, 7}};
    std::printf("load average %.1f\n", load_average());
    std::printf("%-12s %12s %12s %12s %12s %8s %8s %12s %12s %8s %10s %10s %10s %10s\n",
                "group", "write MiB/s", "read MiB/s", "direct wr", "direct rd", "wr ratio",
                "rd ratio", "4K wr IOPS", "direct RMW", "ratio", "idle all", "idle grid",
                "4 writers", "8 writers");
    bool all_match = true;
    for (const Row& r : rows) {
        if (!only.group.empty() && std::string(r.name).rfind(only.group, 0) != 0) continue;
        const Figures f =
            measure(r.name, r.mode, r.n, r.queues, r.gpu_pages, mib, r.mode == 4, only);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
        std::printf("%-12s %12.1f %12.1f %12.1f %12.1f %8.2f %8.2f %12.0f %12.0f %8.2f %9.1f%% "
                    "%9.1f%% %10.1f %10.1f%s\n",
                    r.name, f.write_mibs, f.read_mibs, f.direct_write_mibs, f.direct_read_mibs,
                    ratio(f.write_mibs, f.direct_write_mibs), ratio(f.read_mibs, f.direct_read_mibs),
                    f.random_iops, f.direct_random_iops, ratio(f.random_iops, f.direct_random_iops),
                    100 * f.idle_core, 100 * f.idle_grid, f.parallel_write_mibs[0],
                    f.parallel_write_mibs[1],
                    f.reads_match ? "" : "  READS DIFFER");
        all_match = all_match && f.reads_match;
        if (f.read_mibs > 0)
            std::printf("%-12s member read commands per 1 MiB sequential read: %.1f\n", r.name,
                        f.read_commands_per_mib);
        if (f.write_mibs > 0 || f.parallel_write_mibs[0] > 0 || f.parallel_write_mibs[1] > 0)
            std::printf(
                "%-12s member write commands per 1 MiB sequential write: %.1f, with 4 "
                "writers %.1f, with 8 writers %.1f\n",
                r.name, f.write_commands_per_mib[0], f.write_commands_per_mib[1],
                f.write_commands_per_mib[2]);
        if (!only.group.empty()) continue;
        figure(r.name, "seq write", f.write_mibs, "MiB/s", "direct pwrite", f.direct_write_mibs);
        figure(r.name, "seq read", f.read_mibs, "MiB/s", "direct pread", f.direct_read_mibs);
        figure(r.name, "seq write 4 writers", f.parallel_write_mibs[0], "MiB/s", "direct pwrite",
               f.direct_write_mibs);
        figure(r.name, "seq write 8 writers", f.parallel_write_mibs[1], "MiB/s", "direct pwrite",
               f.direct_write_mibs);
        if (r.mode == 4)
            figure(r.name, "4K random write", f.random_iops, "IOPS", "direct RMW",
                   f.direct_random_iops);
        // The members' commands for each MiB (fewer is better; nothing to set them against).
        figure(r.name, "member read commands per MiB", f.read_commands_per_mib, "cmds", "-", 0);
        figure(r.name, "member write commands per MiB", f.write_commands_per_mib[0], "cmds", "-",
               0);
    }
    std::printf("load average %.1f\n", load_average());
    if (!all_match) {
        std::fprintf(stderr, "the VD read back other bytes than were written to it\n");
        return 1;
    }
    return 0;
}
