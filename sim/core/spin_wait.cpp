#include "lumrasim/spin_wait.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace lumra::sim::spin {
namespace {

constexpr uint64_t kRefreshNs = 5000000;

// The fourth field of /proc/loadavg is "runnable/total"; -1 when it cannot be read.
long runnable_threads() {
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    double one, five, fifteen;
    long runnable = -1, total = -1;
    if (std::sscanf(text, "%lf %lf %lf %ld/%ld", &one, &five, &fifteen, &runnable, &total) != 5)
        return -1;
    return runnable;
}

// The cores this process may run on: a run pinned to a few of the host's (taskset, a CI
// runner's cpuset) has only those to spin on.
long usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return long(std::max(1u, std::thread::hardware_concurrency()));
}

std::atomic<uint64_t> g_checked_ns{0};
std::atomic<bool> g_pays{false};

}  // namespace

bool spin_pays() {
    const uint64_t now = host_ns();
    uint64_t checked = g_checked_ns.load(std::memory_order_relaxed);
    // One caller refreshes; the others use the figure it left.
    if (now - checked >= kRefreshNs &&
        g_checked_ns.compare_exchange_strong(checked, now, std::memory_order_relaxed)) {
        static const long cores = usable_cores();
        const long runnable = runnable_threads();
        g_pays.store(runnable >= 0 && runnable < cores, std::memory_order_relaxed);
    }
    return g_pays.load(std::memory_order_relaxed);
}

}  // namespace lumra::sim::spin
