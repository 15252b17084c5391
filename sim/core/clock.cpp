// The simulated clock. Its parameters live in <state>/run/clock so that every process of the
// machine sees the same time; a process rereads them when the file changes.
#include "lumrasim/clock.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>

#include "lumrasim/state.h"

namespace lumra::sim::clock {
namespace {

struct Params {
    int64_t anchor_host = 0;  // host monotonic ns at which base_sim held
    int64_t base_sim = 0;     // sim ns at anchor_host (or the frozen time in manual mode)
    double rate = 1.0;
    bool manual = false;
    int64_t wall_offset = 0;  // wall ns = sim ns + wall_offset
};

int64_t host_mono() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t host_wall() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Params real_time() {
    Params p;
    p.wall_offset = host_wall() - host_mono();
    return p;
}

// The parameters as the readers of now_ns() and wall_ns() see them without the mutex: a
// sequence count (odd while a writer under the mutex changes them) and the fields as atomics.
// `fresh_until` is the host time up to which they need no look at the shared file (0 after a
// change of the state root or a reload: the next reading takes the mutex and refreshes).
struct Published {
    std::atomic<uint64_t> seq{0};
    std::atomic<int64_t> anchor_host{0}, base_sim{0}, wall_offset{0};
    std::atomic<double> rate{1.0};
    std::atomic<bool> manual{false};
    std::atomic<int64_t> fresh_until{0};
};

struct ClockState {
    std::mutex mutex;
    Published published;
    Params params;                  // guarded by mutex; real time until inited
    bool inited = false;            // guarded by mutex
    std::string root;               // guarded by mutex: the root params were read for
    int64_t checked_host = 0;       // guarded by mutex
    timespec mtime{};               // guarded by mutex
    ino_t ino = 0;                  // guarded by mutex; each write renames a new file in
    std::condition_variable changed;  // advance and rate changes wake the sleepers
};

// Built on first use and never destroyed: sleeps and time stamps happen during static
// initialisation and in exit-time destructors too.
ClockState& clk() {
    static ClockState* c = new ClockState;
    return *c;
}

int64_t sim_at(const Params& p, int64_t host) {
    if (p.manual) return p.base_sim;
    return p.base_sim + static_cast<int64_t>(p.rate * double(host - p.anchor_host));
}

constexpr int64_t kRecheckNs = 20000000;

// Called with clk().mutex held before a change whose anchor is the host time now: readers
// that read the host clock after this wait for the change, so none combines the old
// parameters with a host time past the new anchor (time would step back at the change).
void begin_publish_locked() {
    Published& pub = clk().published;
    if (pub.seq.load(std::memory_order_relaxed) & 1) return;
    pub.seq.fetch_add(1, std::memory_order_relaxed);  // odd: a change is under way
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Called with clk().mutex held after every change of clk().params or clk().checked_host.
void publish_locked() {
    Published& pub = clk().published;
    const Params& p = clk().params;
    begin_publish_locked();
    pub.anchor_host.store(p.anchor_host, std::memory_order_relaxed);
    pub.base_sim.store(p.base_sim, std::memory_order_relaxed);
    pub.wall_offset.store(p.wall_offset, std::memory_order_relaxed);
    pub.rate.store(p.rate, std::memory_order_relaxed);
    pub.manual.store(p.manual, std::memory_order_relaxed);
    pub.fresh_until.store(clk().root.empty() ? 0 : clk().checked_host + kRecheckNs,
                          std::memory_order_relaxed);
    pub.seq.fetch_add(1, std::memory_order_release);
}

// Sim time and wall offset from the published parameters while they are fresh, without the
// mutex; false when the caller must take it. The host clock is read inside the sequence, so
// the reading belongs wholly before or wholly after any change.
bool read_published(int64_t* sim, int64_t* wall_offset) {
    const Published& pub = clk().published;
    for (int tries = 0; tries < 4; ++tries) {
        const uint64_t before = pub.seq.load(std::memory_order_acquire);
        if (before & 1) continue;
        Params p;
        p.anchor_host = pub.anchor_host.load(std::memory_order_relaxed);
        p.base_sim = pub.base_sim.load(std::memory_order_relaxed);
        p.wall_offset = pub.wall_offset.load(std::memory_order_relaxed);
        p.rate = pub.rate.load(std::memory_order_relaxed);
        p.manual = pub.manual.load(std::memory_order_relaxed);
        const int64_t fresh_until = pub.fresh_until.load(std::memory_order_relaxed);
        const int64_t host = host_mono();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (pub.seq.load(std::memory_order_relaxed) != before) continue;
        if (host >= fresh_until) return false;
        *sim = sim_at(p, host);
        *wall_offset = p.wall_offset;
        return true;
    }
    return false;
}

// Rereads the shared parameters when the file changed (checked at most every 20 ms).
// Called with clk().mutex held.
void reread_locked() {
    if (!clk().inited) {
        clk().params = real_time();
        clk().inited = true;
    }
    int64_t host = host_mono();
    std::string root = state_root();
    if (root == clk().root && host - clk().checked_host < kRecheckNs) return;
    clk().checked_host = host;
    std::string path = root + "/run/clock";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (root != clk().root) clk().params = real_time();
        clk().root = root;
        clk().mtime = {};
        return;
    }
    if (root == clk().root && st.st_ino == clk().ino && st.st_mtim.tv_sec == clk().mtime.tv_sec &&
        st.st_mtim.tv_nsec == clk().mtime.tv_nsec)
        return;
    clk().root = root;
    clk().mtime = st.st_mtim;
    clk().ino = st.st_ino;
    auto j = read_json("run/clock", nullptr);
    if (!j.is_object()) return;
    Params p;
    p.anchor_host = j.value("anchor_host", int64_t(0));
    p.base_sim = j.value("base_sim", int64_t(0));
    p.rate = j.value("rate", 1.0);
    p.manual = j.value("manual", false);
    p.wall_offset = j.value("wall_offset", int64_t(0));
    clk().params = p;
    clk().changed.notify_all();
}

void refresh_locked() {
    reread_locked();
    publish_locked();
}

void store_locked() {
    nlohmann::json j{{"anchor_host", clk().params.anchor_host}, {"base_sim", clk().params.base_sim},
                     {"rate", clk().params.rate},           {"manual", clk().params.manual},
                     {"wall_offset", clk().params.wall_offset}};
    write_json("run/clock", j);
    struct stat st;
    if (::stat((state_root() + "/run/clock").c_str(), &st) == 0) {
        clk().mtime = st.st_mtim;
        clk().ino = st.st_ino;
    }
    clk().root = state_root();
    publish_locked();
    clk().changed.notify_all();
}

// A change is a read-modify-write of the shared parameters. The machine lock comes first:
// code that holds it may read the clock (every trace line does), never the other way round.
template <class F>
void change(F&& f) {
    StateLock machine;
    std::lock_guard<std::mutex> g(clk().mutex);
    clk().checked_host = 0;  // another process may have changed the parameters just now
    clk().mtime = {};
    refresh_locked();
    begin_publish_locked();
    int64_t host = host_mono();
    int64_t now = sim_at(clk().params, host);
    clk().params.base_sim = now;
    clk().params.anchor_host = host;
    f(clk().params, now);
    store_locked();
}

const int g_reset = add_reset_hook([] {
    std::lock_guard<std::mutex> g(clk().mutex);
    clk().root.clear();
    clk().checked_host = 0;
    clk().params = real_time();
    publish_locked();
    clk().changed.notify_all();
});

// Real time to wait for `sim_left` ns of sim time; manual mode waits in short slices.
std::chrono::nanoseconds real_wait(int64_t sim_left) {
    Params p;
    {
        std::lock_guard<std::mutex> g(clk().mutex);
        refresh_locked();
        p = clk().params;
    }
    constexpr int64_t slice = 50000000;  // picks up changes made by other processes
    if (p.manual) return std::chrono::milliseconds(2);
    int64_t real = p.rate > 0 ? static_cast<int64_t>(double(sim_left) / p.rate) : slice;
    if (real > slice) real = slice;
    if (real < 1000) real = 1000;
    return std::chrono::nanoseconds(real);
}

}  // namespace

// Read many times per I/O by every device model: without the mutex while the parameters were
// checked against the shared file less than 20 ms ago.
uint64_t now_ns() {
    int64_t sim, wall_offset;
    if (read_published(&sim, &wall_offset)) return static_cast<uint64_t>(sim);
    std::lock_guard<std::mutex> g(clk().mutex);
    refresh_locked();
    return static_cast<uint64_t>(sim_at(clk().params, host_mono()));
}

int64_t wall_ns() {
    int64_t sim, wall_offset;
    if (read_published(&sim, &wall_offset)) return sim + wall_offset;
    std::lock_guard<std::mutex> g(clk().mutex);
    refresh_locked();
    return sim_at(clk().params, host_mono()) + clk().params.wall_offset;
}

void set_rate(double r) {
    change([&](Params& p, int64_t) { p.rate = r > 0 ? r : 1.0; });
}

double rate() {
    std::lock_guard<std::mutex> g(clk().mutex);
    refresh_locked();
    return clk().params.rate;
}

void set_manual(bool m) {
    change([&](Params& p, int64_t) { p.manual = m; });
}

bool manual() {
    std::lock_guard<std::mutex> g(clk().mutex);
    refresh_locked();
    return clk().params.manual;
}

void advance(std::chrono::nanoseconds d) {
    change([&](Params& p, int64_t) { p.base_sim += d.count(); });
}

void set_wall(int64_t unix_ns) {
    change([&](Params& p, int64_t now) { p.wall_offset = unix_ns - now; });
}

void reset() {
    StateLock machine;
    std::lock_guard<std::mutex> g(clk().mutex);
    clk().params = real_time();
    store_locked();
}

void reload() {
    std::lock_guard<std::mutex> g(clk().mutex);
    clk().checked_host = 0;
    clk().mtime = {};
    refresh_locked();
}

void sleep_for(std::chrono::nanoseconds d) {
    uint64_t deadline = now_ns() + static_cast<uint64_t>(d.count() > 0 ? d.count() : 0);
    std::mutex m;
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
        uint64_t now = now_ns();
        if (now >= deadline) return;
        auto wait = real_wait(static_cast<int64_t>(deadline - now));
        // clk().changed is notified under clk().mutex-free paths too; a short wait is harmless.
        std::unique_lock<std::mutex> cl(clk().mutex);
        clk().changed.wait_for(cl, wait);
    }
}

std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          uint64_t deadline_ns) {
    uint64_t now = now_ns();
    if (now >= deadline_ns) return std::cv_status::timeout;
    cv.wait_for(lock, real_wait(static_cast<int64_t>(deadline_ns - now)));
    return now_ns() >= deadline_ns ? std::cv_status::timeout : std::cv_status::no_timeout;
}

bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                uint64_t deadline_ns, const std::function<bool()>& pred) {
    while (!pred()) {
        if (wait_until(cv, lock, deadline_ns) == std::cv_status::timeout) return pred();
    }
    return true;
}

bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              std::chrono::nanoseconds d, const std::function<bool()>& pred) {
    return wait_until(cv, lock, now_ns() + static_cast<uint64_t>(d.count()), pred);
}

}  // namespace lumra::sim::clock
