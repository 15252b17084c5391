// Bandwidth of the data path on the simulated host: sequential 1 MiB writes and reads through
// a VD's disk of RAID 0, 5 and 6 groups against the same bytes written and read straight in
// the members' backing files, and random 4 KiB writes per second on RAID 5 against the same
// read-modify-writes done straight on files laid out as the members (read the data and the
// parity block, XOR, write both; also on controllers with seven I/O queues, of which each drive
// takes five: the run has four I/O warps); sequential 1 MiB writes of four and of eight writers
// at once, each on its own share of the VD, against as many writers doing the same pwrites
// straight on files; the CPU that the idle run costs, all of it
// and the executor's threads alone (per grid of the pair); and the read commands the members'
// controllers took for each MiB of the timed sequential reads (a member's part of a VD request's
// piece is one run of pages, parity pages included, so the count is a command per member and
// piece), and the write commands for each MiB of the timed sequential writes, one writer and
// several (a step of whole rows takes only their parity pages of scratch, so that a member's
// part of a piece is one run here too); a RAID 6 of 18 among the groups, also on a GPU pool
// that leaves every I/O warp a few scratch rows of k + 2 pages only. The disk is opened once per
// writer, so that what is measured is the transfers and not the opens.
//
// Both sides meet the same conditions. Every comparison takes turns: the random writes 256 at a
// time, the writers 8 MiB of them all, the single writer's sequential passes 8 MiB at a time: the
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
// first group's direct reads that much slower than every other row's.) Every MiB and every
// random page carries its own bytes (a pass's own too), and after every write pass, the random
// writes included, the VD is read back and compared with what was written to it (outside the
// timed spans); after the random writes every row of the members' files must add up. A
// mismatch or a failed phase fails the run. The figures go to scripts/bench
// (tests/bench/figures.h). Run by hand:
//   engine_benchmark [MiB per pass, default 64]
// or, to profile one phase of one group (attach a profiler while it loops):
//   engine_benchmark MiB RAID0|RAID5|RAID6 write|read|random|writers4|writers8 SECONDS
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include <sys/resource.h>

#include <lumrasim/miniport_device.h>
#include <lumrasim/nvme_controller.h>

#include "lumraserver/platform/nvme_machine_test_support.h"
#include "lumraserver/platform/open_path.h"
#include "tests/bench/figures.h"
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
    double idle_core = 0;  // share of one core the idle process costs
    double idle_grid = 0;  // of that, the executor's threads, per grid
    // Four and eight writers at once, each on its own share of the VD, and as many writers on
    // the direct side's files.
    double parallel_write_mibs[2] = {0, 0}, direct_parallel_write_mibs[2] = {0, 0};
    double write_mibs = 0, read_mibs = 0, direct_write_mibs = 0, direct_read_mibs = 0,
           random_iops = 0, direct_random_iops = 0;
    double read_commands_per_mib = 0;  // member read commands of the timed sequential read pass
    // Member write commands per MiB of the timed sequential write passes: one writer, then four
    // and eight at once.
    double write_commands_per_mib[3] = {0, 0, 0};
    bool reads_match = true;     // every MiB the VD read back was the one written
    bool parity_matches = true;  // every row of the members' files adds up after the run
    bool complete = false;       // every phase ran, every transfer succeeded
};

// A transfer buffer, 2 MiB aligned and on a huge page where the kernel gives one.
class Buffer {
  public:
    static constexpr std::size_t kAlign = 2 << 20;
    explicit Buffer(std::size_t bytes) : bytes_(bytes), mapped_(bytes + kAlign) {
        void* p =
            ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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

// The bytes of MiB `i` of the write pass `pass`: the random chunk with the MiB's and the pass's
// numbers in the first word of every 4 KiB block, so that neither a MiB read from the wrong
// place nor one a pass left as an earlier pass wrote it compares equal.
void stamp(const Buffer& base, std::uint64_t pass, std::uint64_t i, std::uint8_t* out) {
    std::memcpy(out, base.data(), base.size());
    for (std::size_t b = 0; b < base.size(); b += 4096) {
        std::uint64_t word;
        std::memcpy(&word, out + b, sizeof word);
        word ^= (i + 1) | pass << 40;
        std::memcpy(out + b, &word, sizeof word);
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

// A random 4 KiB write of group block b done straight on files laid out as a RAID 5's members:
// the data block and its row's parity block read, the parity updated by XOR with the old and
// the new data, both written.
bool direct_rmw(const std::vector<int>& fds, const lumra::vd_engine::Layout& layout,
                std::uint64_t b, const std::uint8_t* fresh) {
    alignas(64) std::uint8_t data[4096], parity[4096];
    const auto where = lumra::vd_engine::copies_of(layout, b)[0];
    const std::uint64_t row = b / layout.k;
    const std::uint32_t p = layout.n - 1 - std::uint32_t(row % layout.n);
    if (::pread(fds[where.first], data, 4096, off_t(where.second)) != 4096 ||
        ::pread(fds[p], parity, 4096, off_t(row * 4096)) != 4096)
        return false;
    for (std::size_t j = 0; j < 4096; ++j) parity[j] ^= data[j] ^ fresh[j];
    return ::pwrite(fds[where.first], fresh, 4096, off_t(where.second)) == 4096 &&
           ::pwrite(fds[p], parity, 4096, off_t(row * 4096)) == 4096;
}

// Whether every row of the members' files over group blocks [first, end) XORs to zero (RAID 5).
bool rows_add_up(const std::vector<int>& fds, const lumra::vd_engine::Layout& layout,
                 std::uint64_t first, std::uint64_t end) {
    constexpr std::uint64_t kRowsAtOnce = 256;
    std::vector<Buffer*> bufs;
    std::vector<std::unique_ptr<Buffer>> own;
    for (std::size_t m = 0; m < fds.size(); ++m) {
        own.push_back(std::make_unique<Buffer>(kRowsAtOnce * 4096));
        bufs.push_back(own.back().get());
    }
    const std::uint64_t r_end = (end + layout.k - 1) / layout.k;
    for (std::uint64_t r0 = first / layout.k; r0 < r_end; r0 += kRowsAtOnce) {
        const std::uint64_t rows = std::min(kRowsAtOnce, r_end - r0);
        for (std::size_t m = 0; m < fds.size(); ++m)
            if (::pread(fds[m], bufs[m]->data(), rows * 4096, off_t(r0 * 4096)) !=
                ssize_t(rows * 4096))
                return false;
        for (std::uint64_t r = 0; r < rows; ++r) {
            void* v[32];
            for (std::size_t m = 0; m < fds.size(); ++m) v[m] = bufs[m]->data() + r * 4096;
            if (xor_check(int(fds.size()), 4096, v) != 0) {
                std::fprintf(stderr, "row %llu of the members does not add up\n",
                             (unsigned long long)(r0 + r));
                return false;
            }
        }
    }
    return true;
}

// Random writes of a pass: this many for each MiB of the VD, in turns of kRandomTurn with the
// direct side.
constexpr std::uint64_t kRandomOpsPerMiB = 128;
constexpr std::uint64_t kRandomTurn = 256;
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
        direct.fds.push_back(
            ::open(h.host_.host_.path("disks/direct" + std::to_string(m) + ".img").c_str(),
                   O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto direct_mib = [&](bool read, std::uint64_t i, std::uint8_t* buf) {
        const int fd = direct.fds[i % n];
        const off_t at = off_t((i / n) << 20);
        return fd >= 0 && (read ? ::pread(fd, buf, 1 << 20, at) : ::pwrite(fd, buf, 1 << 20, at)) ==
                              ssize_t(1 << 20);
    };
    std::mt19937 rng(1);
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = std::uint8_t(rng());
    Disk disk(h.vd_->devpath);
    if (!disk.ok()) {
        std::fprintf(stderr, "mode %u: the VD's disk does not open\n", unsigned(mode));
        return f;
    }
    // The write pass whose bytes the VD holds (stamp's `pass`); every write pass has its own.
    std::uint64_t pass = 0;
    // Every MiB of the VD read back (untimed) and compared with what the last write pass wrote.
    auto read_back = [&] {
        for (std::uint64_t i = 0; i < mib; ++i) {
            if (!disk.transfer(back.data(), i << 20, std::uint32_t(back.size()), true))
                return false;
            stamp(base, pass, i, chunk.data());
            if (std::memcmp(back.data(), chunk.data(), chunk.size()) != 0) f.reads_match = false;
        }
        return true;
    };
    // One pass of the sequential phase over the VD, or passes for `only.seconds`; `mibs`
    // null: one untimed pass. A timed pass counts the members' commands of its kind.
    auto sequential = [&](bool read, double* mibs) {
        std::uint64_t moved = 0;
        Stopwatch clock, direct_clock;
        WakeWindow wakes;
        const std::uint64_t commands = member_commands(h, read);
        const auto t0 = Clock::now();
        do {
            if (!read) ++pass;
            for (std::uint64_t i = 0; i < mib; ++i, ++moved) {
                if (!read) stamp(base, pass, i, chunk.data());
                Buffer& buf = read ? back : chunk;
                if (!clock.time([&] {
                        return wakes.timed([&] {
                            return disk.transfer(buf.data(), i << 20, std::uint32_t(buf.size()),
                                                 read);
                        });
                    }))
                    return false;
                if (read) {
                    stamp(base, pass, i, chunk.data());
                    if (std::memcmp(back.data(), chunk.data(), chunk.size()) != 0)
                        f.reads_match = false;
                }
                // The direct side's turn after every kTurnMiB: the engine's idle blocks fall
                // asleep in the other side's turn, and a turn of one MiB would charge the VD a
                // wake-up a request that back-to-back requests never pay.
                if ((i + 1) % kTurnMiB != 0 && i + 1 != mib) continue;
                for (std::uint64_t j = i - i % kTurnMiB; j <= i; ++j) {
                    if (!read) stamp(base, pass, j, chunk.data());
                    if (!direct_clock.time([&] { return direct_mib(read, j, buf.data()); }))
                        return false;
                }
            }
        } while (mibs && seconds_since(t0) < only.seconds);
        if (mibs) {
            *mibs = double(moved) / clock.seconds();
            (read ? f.direct_read_mibs : f.direct_write_mibs) =
                double(moved) / direct_clock.seconds();
            wakes.print(name + (read ? " seq read" : " seq write"), moved);
            (read ? f.read_commands_per_mib : f.write_commands_per_mib[0]) =
                double(member_commands(h, read) - commands) / double(moved);
        }
        return read || read_back();
    };
    // Random 4 KiB writes through the VD, each page with bytes of its own, and the same
    // read-modify-writes straight on files of the direct side laid out as the members (as
    // large, filled before), in turns of kRandomTurn; a first turn of each is untimed. The
    // blocks written are read back through the VD afterwards. `only.seconds`: the VD's side
    // alone, for that long.
    const lumra::vd_engine::Layout layout{mode, n, k, total};
    FileSet rmw;
    auto random_writes = [&] {
        const bool with_direct = only.group.empty();
        if (with_direct) {
            for (std::uint32_t m = 0; m < n; ++m) {
                rmw.fds.push_back(
                    ::open(h.host_.host_.path("disks/rmw" + std::to_string(m) + ".img").c_str(),
                           O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                const std::uint64_t bytes = total / k * 4096;
                for (std::uint64_t at = 0; at < bytes; at += base.size()) {
                    const std::size_t len =
                        std::size_t(std::min<std::uint64_t>(base.size(), bytes - at));
                    if (rmw.fds.back() < 0 ||
                        ::pwrite(rmw.fds.back(), base.data(), len, off_t(at)) != ssize_t(len))
                        return false;
                }
            }
            // Rows that add up before, so that they must add up after.
            std::vector<std::uint8_t> zero(4096, 0);
            for (std::uint64_t r = 0; r < total / k; ++r) {
                const std::uint32_t p = n - 1 - std::uint32_t(r % n);
                if (::pwrite(rmw.fds[p], zero.data(), 4096, off_t(r * 4096)) != 4096) return false;
            }
            for (std::uint64_t r = 0; r < total / k; ++r) {
                const std::uint32_t p = n - 1 - std::uint32_t(r % n);
                alignas(64) std::uint8_t acc[4096] = {}, page[4096];
                for (std::uint32_t m = 0; m < n; ++m) {
                    if (m == p) continue;
                    if (::pread(rmw.fds[m], page, 4096, off_t(r * 4096)) != 4096) return false;
                    for (int j = 0; j < 4096; ++j) acc[j] ^= page[j];
                }
                if (::pwrite(rmw.fds[p], acc, 4096, off_t(r * 4096)) != 4096) return false;
            }
        }
        const std::uint64_t ops = std::max<std::uint64_t>(kRandomOpsPerMiB * mib, 2 * kRandomTurn);
        Buffer pages(kRandomTurn * 4096);
        std::unordered_map<std::uint64_t, std::uint64_t> last;  // VD block: op that wrote it last
        auto page_of = [&](std::uint64_t op, std::uint8_t* out) {
            std::memcpy(out, base.data() + (op % 256) * 4096, 4096);
            const std::uint64_t word = (op + 1) | std::uint64_t(0xFEED) << 48;
            std::memcpy(out, &word, sizeof word);
        };
        std::vector<std::uint64_t> blocks;
        Stopwatch clock, direct_clock;
        WakeWindow wakes;
        std::uint64_t timed = 0;
        const auto t0 = Clock::now();
        for (std::uint64_t op = 0; with_direct ? op < ops : seconds_since(t0) < only.seconds;) {
            blocks.clear();
            for (std::uint64_t i = 0; i < kRandomTurn; ++i) {
                blocks.push_back(rng() % vd_blocks);
                page_of(op + i, pages.data() + i * 4096);
            }
            const bool warm = op < kRandomTurn;
            Stopwatch untimed;
            Stopwatch& mine = warm ? untimed : clock;
            for (std::uint64_t i = 0; i < kRandomTurn; ++i) {
                std::uint8_t* page = pages.data() + i * 4096;
                if (!mine.time([&] {
                        return wakes.timed(
                            [&] { return disk.transfer(page, blocks[i] * 4096, 4096, false); });
                    }))
                    return false;
                last[blocks[i]] = op + i;
            }
            if (with_direct) {
                Stopwatch& theirs = warm ? untimed : direct_clock;
                for (std::uint64_t i = 0; i < kRandomTurn; ++i) {
                    const std::uint8_t* page = pages.data() + i * 4096;
                    if (!theirs.time([&] {
                            return direct_rmw(rmw.fds, layout, h.vd_offset_ + blocks[i], page);
                        }))
                        return false;
                }
            }
            if (!warm) timed += kRandomTurn;
            op += kRandomTurn;
        }
        f.random_iops = double(timed) / clock.seconds();
        if (with_direct) f.direct_random_iops = double(timed) / direct_clock.seconds();
        wakes.print(name + " 4K random write", timed + kRandomTurn);
        alignas(64) std::uint8_t want[4096], got[4096];
        for (const auto& [block, op] : last) {
            page_of(op, want);
            if (!disk.transfer(got, block * 4096, 4096, true)) return false;
            if (std::memcmp(want, got, 4096) != 0) f.reads_match = false;
        }
        if (with_direct && !rows_add_up(rmw.fds, layout, h.vd_offset_, h.vd_offset_ + vd_blocks)) {
            std::fprintf(stderr, "the direct side's read-modify-writes broke its rows\n");
            return false;
        }
        return true;
    };
    // `count` writers at once, each on its own share of the VD, and as many on the direct
    // side's files, in turns of kTurnMiB (all writers together) each; passes for
    // `only.seconds`, or one. The VD is read back afterwards. MiB/s of each side (the clock
    // runs from the writers' common start to the last one's end), or false when a write failed.
    auto parallel_writes = [&](std::uint64_t count, double* mibs, double* direct_mibs,
                               double* commands_per_mib) {
        WakeWindow wakes;
        const std::uint64_t commands = member_commands(h, false);
        const std::uint64_t per_turn = std::max<std::uint64_t>(1, kTurnMiB / count);
        std::uint64_t moved = 0;
        double spent[2] = {0, 0};
        std::atomic<int> failed{0};
        const auto t0 = Clock::now();
        do {
            ++pass;
            std::uint64_t longest = 0;  // turns of the writer with the largest share
            for (std::uint64_t w = 0; w < count; ++w)
                longest = std::max(
                    longest, ((w + 1) * mib / count - w * mib / count + per_turn - 1) / per_turn);
            std::barrier sync(std::ptrdiff_t(count + 1));
            std::vector<std::thread> writers;
            for (std::uint64_t w = 0; w < count; ++w)
                writers.emplace_back([&, w] {
                    Disk own(h.vd_->devpath);
                    Buffer mine(per_turn << 20);
                    const std::uint64_t first = w * mib / count, end = (w + 1) * mib / count;
                    for (std::uint64_t turn = 0; turn < longest; ++turn) {
                        const std::uint64_t from = std::min(end, first + turn * per_turn);
                        const std::uint64_t to = std::min(end, from + per_turn);
                        for (std::uint64_t i = from; i < to; ++i)
                            stamp(base, pass, i, mine.data() + ((i - from) << 20));
                        for (int side = 0; side < 2; ++side) {
                            sync.arrive_and_wait();
                            for (std::uint64_t i = from; i < to; ++i) {
                                std::uint8_t* at = mine.data() + ((i - from) << 20);
                                const bool ok = side == 0 ? wakes.timed([&] {
                                    return own.ok() && own.transfer(at, i << 20, 1 << 20, false);
                                })
                                                          : direct_mib(false, i, at);
                                if (!ok) ++failed;
                            }
                            sync.arrive_and_wait();
                        }
                    }
                });
            for (std::uint64_t turn = 0; turn < longest; ++turn)
                for (int side = 0; side < 2; ++side) {
                    sync.arrive_and_wait();
                    const auto s0 = Clock::now();
                    sync.arrive_and_wait();
                    spent[side] += seconds_since(s0);
                }
            for (auto& t : writers) t.join();
            moved += mib;
        } while (failed == 0 && seconds_since(t0) < only.seconds);
        wakes.print(name + " seq write " + std::to_string(count) + " writers", moved);
        *commands_per_mib = double(member_commands(h, false) - commands) / double(moved);
        if (failed != 0) return false;
        *mibs = double(moved) / spent[0];
        *direct_mibs = double(moved) / spent[1];
        return read_back();
    };
    if (!only.group.empty()) {
        // Reads of bytes written before, not of never-written blocks.
        const bool done =
            only.phase == "write"    ? sequential(false, &f.write_mibs)
            : only.phase == "read"   ? sequential(false, nullptr) && sequential(true, &f.read_mibs)
            : only.phase == "random" ? random_writes()
            : only.phase == "writers4"
                ? parallel_writes(4, &f.parallel_write_mibs[0], &f.direct_parallel_write_mibs[0],
                                  &f.write_commands_per_mib[1])
            : only.phase == "writers8"
                ? parallel_writes(8, &f.parallel_write_mibs[1], &f.direct_parallel_write_mibs[1],
                                  &f.write_commands_per_mib[2])
                : false;
        if (!done) std::fprintf(stderr, "phase %s failed\n", only.phase.c_str());
        h.stop_engine();
        return f;
    }
    f.complete = sequential(false, nullptr) && sequential(false, &f.write_mibs) &&
                 sequential(true, nullptr) && sequential(true, &f.read_mibs);
    for (int wi = 0; f.complete && wi < 2; ++wi)
        f.complete =
            parallel_writes(kWriters[wi], &f.parallel_write_mibs[wi],
                            &f.direct_parallel_write_mibs[wi], &f.write_commands_per_mib[1 + wi]);
    if (f.complete && random) f.complete = random_writes();
    h.stop_engine();
    if (f.complete && random) {
        // The engine's read-modify-writes kept the parity of every row of the VD.
        FileSet members;
        for (std::uint32_t m = 0; m < n; ++m)
            members.fds.push_back(::open(
                h.host_.host_.path("disks/nvme" + std::to_string(m) + "n1.img").c_str(), O_RDONLY));
        f.parity_matches = rows_add_up(members.fds, layout, h.vd_offset_, h.vd_offset_ + vd_blocks);
    }
    return f;
}

double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

bool figure(const char* group, const char* what, double value, const char* unit,
            const char* against, double reference) {
    return lumra::bench::figure("engine", std::string(group) + " " + what, value, unit, against,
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
        std::uint32_t queues;         // I/O queues of each controller; 0: the default machine's
        std::uint32_t gpu_pages = 0;  // the driver's GPU pool; 0: the default machine's
    };
    const Row rows[] = {{"RAID0 x3", 1, 3, 0},
                        {"RAID5 x3", 4, 3, 0},
                        {"RAID6 x4", 5, 4, 0},
                        {"RAID6 x18", 5, 18, 0},
                        {"RAID6 x18 small", 5, 18, 0, 2048},
                        {"RAID5 x3 7q", 4, 3, 7}};
    std::printf("load average %.1f\n", load_average());
    std::printf("%-12s %12s %12s %12s %12s %8s %8s %12s %12s %8s %10s %10s %10s %10s\n", "group",
                "write MiB/s", "read MiB/s", "direct wr", "direct rd", "wr ratio", "rd ratio",
                "4K wr IOPS", "direct RMW", "ratio", "idle all", "idle grid", "4 writers",
                "8 writers");
    bool all_match = true, failed = false;
    for (const Row& r : rows) {
        if (!only.group.empty() && std::string(r.name).rfind(only.group, 0) != 0) continue;
        const Figures f =
            measure(r.name, r.mode, r.n, r.queues, r.gpu_pages, mib, r.mode == 4, only);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
        std::printf(
            "%-12s %12.1f %12.1f %12.1f %12.1f %8.2f %8.2f %12.0f %12.0f %8.2f %9.1f%% "
            "%9.1f%% %10.1f %10.1f%s\n",
            r.name, f.write_mibs, f.read_mibs, f.direct_write_mibs, f.direct_read_mibs,
            ratio(f.write_mibs, f.direct_write_mibs), ratio(f.read_mibs, f.direct_read_mibs),
            f.random_iops, f.direct_random_iops, ratio(f.random_iops, f.direct_random_iops),
            100 * f.idle_core, 100 * f.idle_grid, f.parallel_write_mibs[0],
            f.parallel_write_mibs[1], f.reads_match ? "" : "  READS DIFFER");
        if (f.parallel_write_mibs[0] > 0 || f.parallel_write_mibs[1] > 0)
            std::printf("%-12s direct writers, same MiBs: 4 at %.1f MiB/s, 8 at %.1f MiB/s\n",
                        r.name, f.direct_parallel_write_mibs[0], f.direct_parallel_write_mibs[1]);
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
        all_match = all_match && f.parity_matches;
        if (!f.parity_matches)
            std::fprintf(stderr, "%s: a row of the members does not add up\n", r.name);
        if (!f.complete) {
            std::fprintf(stderr, "%s: a phase failed; its figures are not given\n", r.name);
            failed = true;
            continue;
        }
        bool given =
            figure(r.name, "seq write", f.write_mibs, "MiB/s", "direct pwrite",
                   f.direct_write_mibs) &&
            figure(r.name, "seq read", f.read_mibs, "MiB/s", "direct pread", f.direct_read_mibs);
        for (int wi = 0; wi < 2; ++wi) {
            const std::string what = "seq write " + std::to_string(kWriters[wi]) + " writers";
            const std::string against = std::to_string(kWriters[wi]) + " direct pwrite writers";
            given = given && figure(r.name, what.c_str(), f.parallel_write_mibs[wi], "MiB/s",
                                    against.c_str(), f.direct_parallel_write_mibs[wi]);
        }
        if (r.mode == 4)
            given = given && figure(r.name, "4K random write", f.random_iops, "IOPS", "direct RMW",
                                    f.direct_random_iops);
        // The members' commands for each MiB (fewer is better; nothing to set them against).
        given = given &&
                figure(r.name, "member read commands per MiB", f.read_commands_per_mib, "cmds", "-",
                       0) &&
                figure(r.name, "member write commands per MiB", f.write_commands_per_mib[0], "cmds",
                       "-", 0);
        failed = failed || !given;
    }
    std::printf("load average %.1f\n", load_average());
    if (!all_match) {
        std::fprintf(stderr, "the VD read back other bytes than were written to it\n");
        return 1;
    }
    if (failed) return 1;
    return 0;
}
