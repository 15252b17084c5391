// The SIMT executor: runs a grid of device code compiled as C++ with its exact geometry.
// One fiber per CUDA thread; warps are 32 consecutive threads of a block; every block of a
// launch is resident for its whole life. In thread mode each block has an OS thread of its
// own that runs its fibers round-robin; in deterministic mode one OS thread runs every
// block of every grid in a seeded order. Fibers switch only at SIMT primitives.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "fiber.h"
#include "lumrasim/clock.h"
#include "lumrasim/spin_help.h"
#include "state.h"

namespace lumra::sim::cuda {

namespace {

using simt::cpu::ShuffleKind;

// Host time: what the executor's own polling, sleeping and watchdog measure.
std::uint64_t host_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Sim time: what device code sees (%globaltimer, clock64) and what the deadlock report
// counts. A reading of the shared clock costs more than one of the host's (the state root
// from the environment, the clock's rate and mode under its lock, its time from a
// sequence-counted copy), so each thread extrapolates from a reading at most 1 ms old, and does
// not step back over that extrapolation. A process that names no machine has no shared clock
// (and no state directory to look for one in): its sim time is host time.
std::uint64_t sim_ns_at(std::uint64_t host) {
    thread_local std::uint64_t host_at = 0;
    thread_local std::uint64_t sim_at = 0;
    thread_local double rate = 1.0;
    thread_local bool shared = false;
    thread_local std::uint64_t last = 0;
    std::uint64_t now;
    if (host_at == 0 || host - host_at > 1000000) {
        const char* root = std::getenv("LUMRA_SIM_ROOT");
        shared = root != nullptr && *root != '\0';
        rate = !shared ? 1.0 : lumra::sim::clock::manual() ? 0.0 : lumra::sim::clock::rate();
        sim_at = shared ? lumra::sim::clock::now_ns() : host;
        host_at = host;
        now = sim_at;
    } else {
        now = sim_at + static_cast<std::uint64_t>(rate * double(host - host_at));
    }
    // An extrapolation may run a little ahead of the next reading; that must not show as
    // time going back. A larger step back is the clock being reset, which it follows.
    if (now < last && last - now < 10000000) now = last;
    last = now;
    return now;
}

std::uint64_t sim_ns() { return sim_ns_at(host_ns()); }

// What device code reads of the clock (%globaltimer, clock64) is read once per turn of a fiber:
// the fiber runs between two primitives in no time the device could tell apart (the GPU's timer
// itself moves in steps of a microsecond), and a polling loop that reads it once per pass cost a
// clock read per fiber and pass. A store into a device register starts a new reading: the model
// behind it may serve the store on this thread, which takes a drive's time. 0: not read yet.
thread_local std::uint64_t t_turn_sim_ns = 0;

// Thrown inside a fiber to unwind it when its launch ends early; caught at the fiber's entry.
struct FiberAbort {};

// Turn: the thread let the other lanes of its warp take their turn in the middle of its work
// (simt::cpu::take_turn) and runs on when they did.
enum class State { Ready, Paused, Barrier, Collective, Exited, Turn };
enum class Collective { Sync, Ballot, Shuffle };

struct Block;

using simt::cpu::RangeCache;

// A word a polling thread loaded: its block may sleep until the word no longer holds this
// value.
struct Watch {
    const void* address = nullptr;
    unsigned int bytes = 0;
    std::uint64_t value = 0;
};

std::uint64_t read_word(const void* p, unsigned int bytes) {
    switch (bytes) {
        case 1:
            return __atomic_load_n(static_cast<const std::uint8_t*>(p), __ATOMIC_RELAXED);
        case 2:
            return __atomic_load_n(static_cast<const std::uint16_t*>(p), __ATOMIC_RELAXED);
        case 4:
            return __atomic_load_n(static_cast<const std::uint32_t*>(p), __ATOMIC_RELAXED);
        default:
            return __atomic_load_n(static_cast<const std::uint64_t*>(p), __ATOMIC_RELAXED);
    }
}

bool watch_holds(const Watch& w) { return read_word(w.address, w.bytes) == w.value; }

struct Grid;
// Every grid of the context ends with a sticky error (defined after Grid).
void abort_live_grids();
// Wakes every sleeping block, whatever its words hold (defined with the sleepers).
void wake_all_sleepers();

struct Grid {
    explicit Grid(const LaunchRequest& r) : request(r) {
        for (auto& a : const_cast<LaunchRequest&>(r).arguments) argv.push_back(a.data());
    }

    // The first failure ends the launch; every fiber unwinds at its next primitive. Launch
    // failures are sticky for the context, as on the GPU.
    void fail(cudaError_t e, const std::string& why) {
        int expected = 0;
        if (error.compare_exchange_strong(expected, static_cast<int>(e))) {
            trace("kernel " + request.name + ": " + why + " (" + cudaGetErrorName(e) + ")");
            set_sticky_error(e);
            // The context is lost, as on the GPU: the grids running beside this one end too.
            abort_live_grids();
        }
        abort.store(true);
        // Blocks asleep on words that still hold must see the abort too.
        wake_all_sleepers();
    }

    const LaunchRequest& request;
    std::vector<void*> argv;
    std::atomic<int> error{0};
    std::atomic<bool> abort{false};
    std::atomic<std::size_t> static_shared_used{0};
    // Deterministic mode: blocks still running, guarded by done_mutex.
    std::mutex done_mutex;
    std::condition_variable done_cv;
    std::size_t blocks_left = 0;
};

// The grids that run now, so that a sticky error ends all of them.
struct LiveGrids {
    std::mutex mutex;
    std::condition_variable ended;  // notified whenever a grid leaves `grids`
    std::set<Grid*> grids;          // guarded by mutex
};
LiveGrids& live_grids() {
    static LiveGrids* g = new LiveGrids;
    return *g;
}

void abort_live_grids() {
    LiveGrids& live = live_grids();
    std::lock_guard lock(live.mutex);
    for (Grid* g : live.grids) g->abort.store(true);
}

// Registers a grid for its launch.
class LiveGrid {
  public:
    explicit LiveGrid(Grid& g) : g_(g) {
        LiveGrids& live = live_grids();
        std::lock_guard lock(live.mutex);
        live.grids.insert(&g_);
        // A grid that starts after the context failed runs nothing.
        if (sticky_error() != cudaSuccess) g_.abort.store(true);
    }
    ~LiveGrid() {
        LiveGrids& live = live_grids();
        std::lock_guard lock(live.mutex);
        live.grids.erase(&g_);
        live.ended.notify_all();
    }
    LiveGrid(const LiveGrid&) = delete;
    LiveGrid& operator=(const LiveGrid&) = delete;

  private:
    Grid& g_;
};

struct SimtThread : simt::cpu::FiberState {
    std::unique_ptr<Fiber> fiber;
    simt::cpu::ThreadIds ids{};
    Block* block = nullptr;
    unsigned int lane = 0;
    unsigned int warp = 0;
    State state = State::Ready;
    const char* waiting_in = "";
    // The words loaded through simt::ld_* since the last pause. An idle thread with a
    // complete set is watchable when the set is not empty or when it met its warp or block
    // in a collective or barrier since (a lane that waits for its leader's broadcast): it is
    // parked, not resumed, while its words hold their values, until a peer enters a
    // collective or barrier it is needed in, and for at most idle_park_max_ms. A coordinator
    // that polls every queue tail of its groups loads hundreds of words per pass; beyond the
    // last few the list is not searched per load but compacted at the pause.
    static constexpr std::size_t kWatchMax = 1024;
    static constexpr std::size_t kWatchScan = 16;
    std::vector<Watch> watches;
    bool watch_duplicates = false;  // more loads than kWatchScan: compact at the pause
    bool synced = false;
    bool watchable = false;
    bool parked = false;
    bool kicked = false;
    std::uint64_t parked_host_ns = 0;
    std::uint64_t parked_sim_ns = 0;
    // An idle thread is resumed only every (skip + 1)-th pass, doubling up to 16: resuming
    // thousands of polling fibers every millisecond would cost a core. A wake-up of the
    // device resets it.
    unsigned int skip = 0;
    unsigned int skipped = 0;
    // A pending collective.
    Collective kind = Collective::Sync;
    unsigned int mask = 0;
    std::uint64_t value = 0;
    ShuffleKind shuffle = ShuffleKind::Index;
    int arg = 0;
    int width = 32;
    // Barriers of the same mask the thread is still to meet once this one completes, without
    // being resumed in between (syncwarp_twice).
    unsigned int repeats = 0;
    std::uint64_t result = 0;
    int barrier_result = 0;
};

struct Scheduler;

struct Block {
    Grid* grid = nullptr;
    uint3 index{};
    // The sanitizer contexts of its warps (sanitized build only), which outlive the fibers.
    std::vector<std::unique_ptr<FiberGroup>> warp_groups;
    std::vector<SimtThread> threads;
    std::vector<unsigned char> dynamic_shared;
    std::vector<unsigned char> static_arena;
    std::size_t static_used = 0;
    std::unordered_map<const void*, std::size_t> static_offsets;
    unsigned int live = 0;
    unsigned int barrier_arrived = 0;
    int barrier_count = 0;
    std::vector<unsigned int> exited_lanes;   // per warp, lanes past the end count as exited
    std::vector<unsigned int> waiting_lanes;  // per warp, lanes in a collective
    std::vector<unsigned int> barrier_lanes;  // per warp, lanes at __syncthreads
    std::vector<unsigned int> paused_lanes;   // per warp, lanes in pause (parked or not yet)
    // Per warp, lanes released from a collective or barrier that have not run since: a lane of
    // the warp that waits runs one of them itself (wait_released).
    std::vector<unsigned int> released_lanes;
    // The scheduler of the OS thread that runs the block alone (null where blocks share one,
    // in the deterministic mode: there no lane switches to another).
    Scheduler* scheduler = nullptr;
    std::uint64_t stuck_since_ns = 0;  // sim time
    bool stuck_reported = false;
    bool barrier_kick = false;  // a thread arrived at __syncthreads: parked ones must come
    std::uint64_t wake_generation = 0;
    // Device ranges any thread of the block met: a thread's miss is mostly a range its
    // neighbours found already, which spares the global lookup and its locks.
    RangeCache<8> ranges;
    // The whole pages of those ranges and of the block's shared memory that its threads
    // touched (never a thread's stack: its local memory is its own).
    simt::cpu::PageCache pages;
};

// Stores a thread makes between two turns of its warp's lanes. Between two lanes' accesses
// to a cache line of a grid-stride loop the first one touches this many lines of each array
// it walks, a grid's stride apart: a short stretch keeps the line closer to the core, a long
// one amortises the switch (some 80 ns). A 64 MiB copy of 4 x 1024 threads ran fastest with 32
// to 64; 4 would keep the lines in the first-level cache, but costs a switch per 4 stores.
constexpr std::uint32_t kStoresPerTurn = 32;

// What the watchdog sees of a scheduler: which fiber runs, a count of resumes that moves
// whenever a fiber reaches a primitive (cheaper than reading the clock per switch), and the
// CPU clock of the OS thread that runs it. Lanes of a warp that take turns in the middle of
// their work (a rotation) reach no primitive: resumes stays, `running` names the lane whose
// turn it is, and `rotation` counts the lanes that share the thread's time.
struct Scheduler {
    Scheduler() : tid(pid_t(syscall(SYS_gettid))) {
        if (pthread_getcpuclockid(pthread_self(), &cpu_clock) != 0) cpu_clock = CLOCK_MONOTONIC;
    }
    std::atomic<std::uint64_t> resumes{0};
    std::atomic<SimtThread*> running{nullptr};
    std::atomic<unsigned int> rotation{1};
    bool last_turn = false;  // the fiber resumed last stopped at a turn (the block thread's)
    // Switches from lane to lane left to the fiber resumed last (see wait_released), and
    // whether it made one.
    unsigned int switches_left = 0;
    bool switched = false;
    clockid_t cpu_clock;
    const pid_t tid;
    // Watchdog's own bookkeeping, guarded by the watchdog mutex.
    std::uint64_t seen_resumes = ~0ull;
    std::uint64_t seen_cpu_ns = 0;
    // The thread's user and system time when the watchdog first saw the fiber still running
    // (user_cpu_ns == ~0: not taken yet), and its CPU clock then.
    std::uint64_t seen_user_ns = ~0ull;
    std::uint64_t seen_system_ns = 0;
    std::uint64_t seen_split_cpu_ns = 0;
    bool reported = false;
    bool system_noted = false;
};

thread_local SimtThread* t_current = nullptr;

// ---- wake-ups of idle blocks -----------------------------------------------------------
// A block whose threads only poll sleeps on a Sleeper. notify_device() wakes every sleeper
// but the deep ones whose words all still hold. A deep sleeper (every thread parked on
// watched words, or waiting for parked ones in a barrier or collective) is woken by the
// monitor thread instead of by a time-out: the monitor compares the watched words of every deep
// sleeper every idle_watch_interval_us, which costs a few loads where resuming thousands of polling
// fibers would cost a core.

// What ended a sleep, for idle_wake_stats().
enum class WakeReason : int { None, Notify, BlockStore, MonitorChange, MonitorDue, Abort };

struct Sleeper {
    std::mutex mutex;
    std::condition_variable cv;
    // Set by the first waker of a sleep to what woke it (the later ones return at once), read
    // by the sleeper under mutex.
    std::atomic<WakeReason> woken{WakeReason::None};
    // Deep sleep: read by the monitor under the registry's mutex.
    bool deep = false;
    std::vector<Watch> watches;
    std::vector<Watch> merged;  // the block's thread's buffer for filling `watches`
    std::uint64_t due_host_ns = 0;
    std::uint64_t due_sim_ns = 0;
    // The monitor looks soon after a block fell asleep (work tends to come in bursts) and
    // then less often, doubling up to idle_watch_interval_us, and to kLongIdleFactor times
    // that once the block has done nothing for kLongIdleNs (but housekeeping at its park
    // time-outs, see timeout_generation): every look wakes the monitor, which is most of
    // what an idle grid costs. Device models announce what they post (notify_device) and a
    // block that stored looks at the deep sleepers after its pass (wake_changed_sleepers), so
    // only a change nobody announces waits for a look: the first comes kFirstCheckNs after
    // the block fell asleep, where a look at once would mostly find a block that is about to
    // be woken for its next command anyway.
    std::uint64_t check_interval_ns = 0;
    std::uint64_t next_check_ns = 0;
    // When the block last made progress, or 0 (written by the block's thread while the
    // sleeper is not registered).
    std::uint64_t idle_since_ns = 0;
    // The device's generation when the block woke at its park time-out with nothing
    // announced, or ~0 (the block's thread only): what its threads do then, until the
    // generation moves, is housekeeping (a warp's heartbeat stamp), not work, and does not end
    // the block's long idle.
    std::uint64_t timeout_generation = ~0ull;
};

struct IdleRegistry {
    std::mutex mutex;
    std::condition_variable monitor_cv;
    // Guarded by mutex; a block falls asleep once or twice per command it serves, so the list
    // takes no allocation per sleep.
    std::vector<Sleeper*> sleepers;
    std::size_t deep = 0;          // guarded by mutex
    bool monitor_started = false;  // guarded by mutex
    // When the monitor looks next on its own (~0: it waits for a deep sleeper), guarded by
    // mutex: a sleeper due no earlier need not wake it.
    std::uint64_t monitor_due_ns = ~0ull;
    std::atomic<std::size_t> count{0};
    std::atomic<std::uint64_t> generation{0};
};

IdleRegistry& idle_registry() {
    static IdleRegistry* r = new IdleRegistry;
    return *r;
}

// The counts behind idle_wake_stats(), a few per sleep. Each thread keeps its own, on cache
// lines of its own, so that the block threads' sleeps do not contend for them; they are summed
// when asked for, and those of a thread that ended are kept in the totals.
enum WakeCount {
    kSleeps,
    kDeepSleeps,
    kNotSlept,
    kByNotify,
    kByBlockStore,
    kByMonitorChange,
    kByMonitorDue,
    kByAbort,
    kDeepTimedOut,
    kShallowTimedOut,
    kLateNs,
    kSpunToChange,
    kWakeCounts
};

struct alignas(64) WakeCounters {
    WakeCounters();
    ~WakeCounters();
    // Written by their thread alone, read by idle_wake_stats().
    std::atomic<std::uint64_t> n[kWakeCounts] = {};
};

struct WakeCountTotals {
    std::mutex mutex;
    std::set<const WakeCounters*> live;     // guarded by mutex
    std::uint64_t ended[kWakeCounts] = {};  // guarded by mutex
};
WakeCountTotals& wake_count_totals() {
    static WakeCountTotals* t = new WakeCountTotals;
    return *t;
}

WakeCounters::WakeCounters() {
    WakeCountTotals& t = wake_count_totals();
    std::lock_guard lock(t.mutex);
    t.live.insert(this);
}

WakeCounters::~WakeCounters() {
    WakeCountTotals& t = wake_count_totals();
    std::lock_guard lock(t.mutex);
    for (int i = 0; i < kWakeCounts; ++i) t.ended[i] += n[i].load(std::memory_order_relaxed);
    t.live.erase(this);
}

void bump(WakeCount which, std::uint64_t by = 1) {
    thread_local WakeCounters mine;
    std::atomic<std::uint64_t>& c = mine.n[which];
    c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

void wake_sleeper(Sleeper& s, WakeReason why) {
    // A sleeper is woken once: every notification after the first finds it woken until it
    // sleeps again, and costs no lock.
    WakeReason none = WakeReason::None;
    if (s.woken.load(std::memory_order_relaxed) != none ||
        !s.woken.compare_exchange_strong(none, why))
        return;
    // The sleeper tests the flag under its mutex before it waits: taken here, the flag is
    // either seen there or the notification comes after the wait began.
    { std::lock_guard lock(s.mutex); }
    s.cv.notify_one();
}

// The monitor and the schedulers read words of device memory, outside any fiber, that the
// host may unmap meanwhile; a fault there only means that the word changed (the parked thread
// then faults itself, as it would on the GPU).
thread_local sigjmp_buf* t_probe = nullptr;

__attribute__((noinline)) bool watches_hold(const std::vector<Watch>& watches) {
    sigjmp_buf jump;
    t_probe = &jump;
    // The handler runs with SA_NODEFER, so the signal mask needs no saving (which would
    // cost a system call per probe).
    if (sigsetjmp(jump, 0) != 0) {
        t_probe = nullptr;
        return false;
    }
    bool hold = true;
    for (const Watch& w : watches)
        if (!watch_holds(w)) {
            hold = false;
            break;
        }
    t_probe = nullptr;
    return hold;
}

constexpr std::uint64_t kFirstCheckNs = 100000;
constexpr std::uint64_t kLongIdleNs = 200000000;
constexpr std::uint64_t kLongIdleFactor = 4;

// idle_watch_interval_us 0: the monitor compares no words on its own; a sleeping block wakes at
// announced changes and at its park time-out (host time) alone: a machine whose every store
// is announced, and the tests that hold the announcements to that.
bool monitor_looks() { return gpu().idle_watch_interval_us != 0; }

std::uint64_t check_interval_max_ns(bool long_idle) {
    const std::uint64_t interval =
        std::max<std::uint64_t>(kFirstCheckNs, std::uint64_t(gpu().idle_watch_interval_us) * 1000);
    return long_idle ? interval * kLongIdleFactor : interval;
}

bool long_idle(const Sleeper& s, std::uint64_t host) {
    return s.idle_since_ns != 0 && host - s.idle_since_ns > kLongIdleNs;
}

void monitor_loop() {
    pthread_setname_np(pthread_self(), "simt-monitor");
    IdleRegistry& r = idle_registry();
    std::unique_lock lock(r.mutex);
    for (;;) {
        r.monitor_due_ns = ~0ull;
        r.monitor_cv.wait(lock, [&] { return r.deep > 0; });
        std::uint64_t next = ~0ull;
        for (const Sleeper* s : r.sleepers)
            if (s->deep) next = std::min(next, s->next_check_ns);
        const std::uint64_t before = host_ns();
        r.monitor_due_ns = next;
        if (next == ~0ull)
            r.monitor_cv.wait(lock);  // no look is due: until a sleeper needs one
        else if (next > before)
            r.monitor_cv.wait_for(lock, std::chrono::nanoseconds(next - before));
        r.monitor_due_ns = 0;  // looking now: a sleeper that comes meanwhile is seen next round
        // The clocks are read without the registry's lock: notify_device() must not wait
        // for the shared clock's lock.
        lock.unlock();
        const std::uint64_t host = host_ns();
        const std::uint64_t sim = sim_ns_at(host);
        lock.lock();
        for (Sleeper* s : r.sleepers) {
            // Checks that fall due within half an interval are done now: one wake-up of the
            // monitor serves every sleeping block.
            if (!s->deep || host + s->check_interval_ns / 2 < s->next_check_ns) continue;
            s->check_interval_ns =
                std::min(s->check_interval_ns * 2, check_interval_max_ns(long_idle(*s, host)));
            // On the next multiple of the interval: blocks that sleep at the same interval
            // are checked in step, by one wake-up of the monitor, where each on a phase of its
            // own (the moment it fell asleep) would wake it once per block and interval.
            s->next_check_ns =
                monitor_looks() ? (host / s->check_interval_ns + 1) * s->check_interval_ns : ~0ull;
            if (host >= s->due_host_ns || sim >= s->due_sim_ns)
                wake_sleeper(*s, WakeReason::MonitorDue);
            else if (!watches_hold(s->watches))
                wake_sleeper(*s, WakeReason::MonitorChange);
        }
    }
}

// Sleeps until notify_device(), a monitor wake-up (deep) or the time-out. Returns at once
// when the device was notified since `generation_seen`.
void idle_sleep(Sleeper& s, std::uint64_t generation_seen, std::chrono::nanoseconds timeout,
                bool deep) {
    IdleRegistry& r = idle_registry();
    bump(kSleeps);
    if (deep) bump(kDeepSleeps);
    s.woken.store(WakeReason::None);
    {
        std::lock_guard lock(r.mutex);
        s.deep = deep;
        const std::uint64_t host = host_ns();
        if (long_idle(s, host)) {
            // Back to sleep after housekeeping: no burst of work is to be expected.
            s.check_interval_ns = check_interval_max_ns(true);
            s.next_check_ns = (host / s.check_interval_ns + 1) * s.check_interval_ns;
        } else {
            s.check_interval_ns = kFirstCheckNs;
            s.next_check_ns = host + kFirstCheckNs;
        }
        if (!monitor_looks()) s.next_check_ns = ~0ull;
        r.sleepers.push_back(&s);
        r.count.fetch_add(1);
        if (deep) {
            ++r.deep;
            if (!r.monitor_started) {
                r.monitor_started = true;
                std::thread(monitor_loop).detach();
            }
            // A block falls asleep twice per command it waits for: the monitor is woken only
            // when it would otherwise look later than this sleeper's first check.
            if (s.next_check_ns < r.monitor_due_ns) r.monitor_cv.notify_one();
        }
    }
    s.timeout_generation = ~0ull;
    // A deep sleeper compares its words once more now that it is registered: a block whose
    // threads stored into one of them (unannounced) looked at the sleepers after its pass
    // (wake_changed_sleepers), before this one came, or it finds it registered now.
    if (r.generation.load() == generation_seen && (!deep || watches_hold(s.watches))) {
        const std::uint64_t slept_at = host_ns();
        WakeReason why;
        {
            std::unique_lock lock(s.mutex);
            s.cv.wait_for(lock, timeout, [&] { return s.woken.load() != WakeReason::None; });
            why = s.woken.load();
        }
        switch (why) {
            case WakeReason::Notify:
                bump(kByNotify);
                break;
            case WakeReason::BlockStore:
                bump(kByBlockStore);
                break;
            case WakeReason::MonitorChange:
                bump(kByMonitorChange);
                break;
            case WakeReason::MonitorDue:
                bump(kByMonitorDue);
                break;
            case WakeReason::Abort:
                bump(kByAbort);
                break;
            case WakeReason::None:
                bump(deep ? kDeepTimedOut : kShallowTimedOut);
                break;
        }
        if (why == WakeReason::MonitorChange || why == WakeReason::MonitorDue ||
            (why == WakeReason::None && deep))
            bump(kLateNs, host_ns() - slept_at);
    } else {
        bump(kNotSlept);
    }
    if (deep && r.generation.load() == generation_seen &&
        (host_ns() >= s.due_host_ns || sim_ns() >= s.due_sim_ns))
        s.timeout_generation = generation_seen;
    std::lock_guard lock(r.mutex);
    const auto at = std::find(r.sleepers.begin(), r.sleepers.end(), &s);
    *at = r.sleepers.back();
    r.sleepers.pop_back();
    r.count.fetch_sub(1);
    if (deep) --r.deep;
    s.deep = false;
}

// After a pass in which a block's threads stored: the deep sleepers whose words changed wake now.
// Device code announces only its register stores, and its plain stores into memory another
// block polls (a row lock let go, a counter the coordinator watches) would otherwise wait for
// the monitor's next look. The generation stays: what changed is in the words compared here.
void wake_changed_sleepers() {
    IdleRegistry& r = idle_registry();
    if (r.count.load() == 0) return;
    std::lock_guard lock(r.mutex);
    for (Sleeper* s : r.sleepers)
        if (s->deep && !watches_hold(s->watches)) wake_sleeper(*s, WakeReason::BlockStore);
}

void wake_all_sleepers() {
    IdleRegistry& r = idle_registry();
    r.generation.fetch_add(1);
    std::lock_guard lock(r.mutex);
    for (Sleeper* s : r.sleepers) wake_sleeper(*s, WakeReason::Abort);
}

// After a pass that made progress: the block is at work again, unless the pass only served
// the park time-out it woke from.
void note_progress(Sleeper& s, std::uint64_t generation) {
    if (generation == s.timeout_generation) return;
    s.timeout_generation = ~0ull;
    s.idle_since_ns = 0;
}

void idle_wait(Sleeper& s, unsigned int& backoff_us, std::uint64_t generation_seen) {
    backoff_us =
        backoff_us == 0 ? 2 : std::min(backoff_us * 2, std::max(2u, gpu().idle_sleep_max_us));
    idle_sleep(s, generation_seen, std::chrono::microseconds(backoff_us), false);
}

// ---- watchdog ---------------------------------------------------------------------------

struct Watchdog {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<Scheduler*> schedulers;  // guarded by mutex
    bool started = false;             // guarded by mutex
};

Watchdog& watchdog() {
    static Watchdog* w = new Watchdog;
    return *w;
}

std::uint64_t cpu_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

// Device code runs this many times slower in the sanitizer and unoptimised builds.
constexpr unsigned int kWatchdogSlowdown =
#if defined(__SANITIZE_THREAD__)
    10
#elif defined(__SANITIZE_ADDRESS__)
    4
#elif !defined(NDEBUG)
    2
#else
    1
#endif
    ;

// User and system time of one thread of this process, from /proc (clock ticks, so 10 ms
// steps); false when the thread is gone.
bool thread_times_ns(pid_t tid, std::uint64_t* user_ns, std::uint64_t* system_ns) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char line[1024];
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    // Fields after the command name, which ends at the last ')': state is field 3, utime 14,
    // stime 15.
    const char* p = std::strrchr(line, ')');
    if (p == nullptr) return false;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return false;
    const std::uint64_t tick_ns = 1000000000ull / std::uint64_t(sysconf(_SC_CLK_TCK));
    *user_ns = utime * tick_ns;
    *system_ns = stime * tick_ns;
    return true;
}

// A fiber that reaches no primitive is measured by the CPU time its OS thread spent since:
// a thread that a loaded machine keeps off its core, or one that blocks in the host (a
// device model's call), uses none, while a polling loop without a pause burns its limit.
// Only the thread's user time counts against the limit: on a loaded host the kernel can keep
// a thread busy for seconds in its own work (page faults waiting for reclaim, the address
// space lock that a process with many threads contends), which a GPU would never see and
// which no pause in the device code could avoid. Lanes of a warp that take turns share the
// thread's time: each of them is allowed the limit, so their rotation as many times the limit.
void watchdog_loop() {
    pthread_setname_np(pthread_self(), "simt-watchdog");
    Watchdog& w = watchdog();
    std::unique_lock lock(w.mutex);
    for (;;) {
        w.cv.wait_for(lock, std::chrono::milliseconds(50));
        const std::uint64_t fiber_limit_ns =
            std::uint64_t(gpu().watchdog_ms) * 1000000ull * kWatchdogSlowdown;
        for (Scheduler* s : w.schedulers) {
            SimtThread* t = s->running.load();
            const std::uint64_t resumes = s->resumes.load();
            const std::uint64_t lanes = std::max(1u, s->rotation.load(std::memory_order_relaxed));
            const std::uint64_t limit_ns = fiber_limit_ns * lanes;
            const std::uint64_t now = cpu_ns(s->cpu_clock);
            if (t == nullptr || resumes != s->seen_resumes) {
                s->seen_resumes = resumes;
                s->seen_cpu_ns = now;
                s->seen_user_ns = ~0ull;
                s->reported = false;
                s->system_noted = false;
                continue;
            }
            if (s->reported) continue;
            // The fiber still runs: from now on its thread's user time tells a loop of the
            // device code from the kernel's work on the thread's behalf.
            if (s->seen_user_ns == ~0ull) {
                s->seen_split_cpu_ns = now;
                if (thread_times_ns(s->tid, &s->seen_user_ns, &s->seen_system_ns)) continue;
                s->seen_user_ns = ~0ull;
            }
            std::uint64_t user = now - s->seen_cpu_ns, system = 0;  // without /proc: all of it
            if (s->seen_user_ns != ~0ull) {
                if (now - s->seen_split_cpu_ns <= limit_ns) continue;
                if (!thread_times_ns(s->tid, &user, &system)) continue;  // the thread ended
                user = user > s->seen_user_ns ? user - s->seen_user_ns : 0;
                system = system > s->seen_system_ns ? system - s->seen_system_ns : 0;
            }
            if (user <= limit_ns) {
                if (user + system > limit_ns && !s->system_noted) {
                    s->system_noted = true;
                    trace("kernel " + t->block->grid->request.name + ": block (" +
                          std::to_string(t->ids.block_idx.x) + ") thread " +
                          std::to_string(t->ids.rank) + " kept by the system for " +
                          std::to_string(system / 1000000) + " ms of CPU time (" +
                          std::to_string(user / 1000000) + " ms user), not counted");
                }
                continue;
            }
            s->reported = true;
            std::ostringstream why;
            why << "block (" << t->ids.block_idx.x << "," << t->ids.block_idx.y << ","
                << t->ids.block_idx.z << ") thread " << t->ids.rank << " ran "
                << user / lanes / 1000000 << " ms of user CPU time (and "
                << system / lanes / 1000000
                << " ms in the system) without reaching a SIMT primitive";
            if (lanes > 1) why << ", taking turns with " << lanes - 1 << " other lanes of its warp";
            why << " (a polling loop without simt::pause()?)";
            t->block->grid->fail(cudaErrorLaunchTimeout, why.str());
        }
    }
}

void watch(Scheduler* s) {
    Watchdog& w = watchdog();
    std::lock_guard lock(w.mutex);
    w.schedulers.insert(s);
    if (!w.started) {
        w.started = true;
        std::thread(watchdog_loop).detach();
    }
}

void unwatch(Scheduler* s) {
    std::lock_guard lock(watchdog().mutex);
    watchdog().schedulers.erase(s);
}

// ---- the executor's mode -----------------------------------------------------------------

std::atomic<int> g_mode{static_cast<int>(ExecutorMode::Threads)};
std::atomic<std::uint64_t> g_seed{1};

// ---- fibers -----------------------------------------------------------------------------

SimtThread& self() {
    if (t_current == nullptr) {
        std::fprintf(stderr, "simt: a device primitive was called outside a kernel\n");
        std::abort();
    }
    return *t_current;
}

void check_abort(SimtThread& t) {
    if (t.block->grid->abort.load(std::memory_order_relaxed)) throw FiberAbort{};
}

// Lane switches a resumed fiber may make before it goes back to its scheduler: a warp whose
// lanes meet only each other (a leader and its followers handing jobs back and forth) would
// otherwise keep its OS thread from the other warps of the block for as long as it works.
constexpr unsigned int kSwitchesPerResume = 64;

// The thread `next` of the running block's scheduler runs from now on: what the scheduler
// notes when it resumes a thread (see resume()), for a lane that another lane switches to.
void note_running(Scheduler& s, SimtThread& next) {
    next.block->released_lanes[next.warp] &= ~(1u << next.lane);
    t_current = &next;
    t_turn_sim_ns = 0;
    simt::cpu::current_fiber = &next;
    // For the watchdog a lane that runs on from a primitive is a resume.
    s.resumes.store(s.resumes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    s.rotation.store(1, std::memory_order_relaxed);
    s.running.store(&next, std::memory_order_relaxed);
}

// A lane released from a collective or barrier that `t`, about to wait, may run itself: the
// first after t's lane in lane order, as the scheduler would come to them. Null when the
// block's thread has none, or no switches left.
SimtThread* released_peer(SimtThread& t) {
    Block& b = *t.block;
    Scheduler* s = b.scheduler;
    if (s == nullptr || s->switches_left == 0) return nullptr;
    b.released_lanes[t.warp] &= ~(1u << t.lane);  // the lane that released the others
    for (;;) {
        const unsigned int released = b.released_lanes[t.warp];
        if (released == 0) return nullptr;
        const unsigned int after = t.lane == 31 ? 0u : released & (~0u << (t.lane + 1));
        const auto lane = static_cast<unsigned int>(__builtin_ctz(after != 0 ? after : released));
        SimtThread& next = b.threads[t.warp * 32 + lane];
        if (next.state == State::Ready && !next.fiber->finished()) return &next;
        b.released_lanes[t.warp] &= ~(1u << lane);
    }
}

// A lane that waits in a collective or barrier: the scheduler's next step would mostly be to
// resume the lanes of its warp it released, one after the other. It runs the first of them
// itself, one fiber switch where a yield and a resume take two.
void wait_released(SimtThread& t) {
    do {
        if (SimtThread* next = released_peer(t)) {
            Scheduler& s = *t.block->scheduler;
            --s.switches_left;
            s.switched = true;
            note_running(s, *next);
            t.fiber->switch_to(*next->fiber);
        } else {
            t.fiber->yield();
        }
        check_abort(t);
    } while (t.state == State::Barrier || t.state == State::Collective);
}

const char* collective_name(const SimtThread& t) {
    switch (t.kind) {
        case Collective::Sync:
            return "__syncwarp";
        case Collective::Ballot:
            return "__ballot_sync";
        case Collective::Shuffle:
            break;
    }
    switch (t.shuffle) {
        case ShuffleKind::Index:
            return "__shfl_sync";
        case ShuffleKind::Up:
            return "__shfl_up_sync";
        case ShuffleKind::Down:
            return "__shfl_down_sync";
        case ShuffleKind::Xor:
            return "__shfl_xor_sync";
    }
    return "collective";
}

std::string block_name(const Block& b) {
    std::ostringstream s;
    s << "block (" << b.index.x << "," << b.index.y << "," << b.index.z << ")";
    return s.str();
}

void release_barrier(Block& b) {
    for (std::size_t w = 0; w < b.barrier_lanes.size(); ++w) {
        for (unsigned int m = b.barrier_lanes[w]; m != 0; m &= m - 1) {
            SimtThread& t = b.threads[w * 32 + static_cast<unsigned int>(__builtin_ctz(m))];
            if (t.state != State::Barrier) continue;
            t.state = State::Ready;
            t.barrier_result = b.barrier_count;
            b.released_lanes[w] |= 1u << t.lane;
        }
        b.barrier_lanes[w] = 0;
    }
    b.barrier_arrived = 0;
    b.barrier_count = 0;
}

bool collective_complete(const Block& b, unsigned int warp, unsigned int mask) {
    if ((b.waiting_lanes[warp] & mask) != mask) return false;
    for (unsigned int lane = 0; lane < 32; ++lane) {
        if ((mask >> lane & 1u) == 0) continue;
        if (b.threads[warp * 32 + lane].mask != mask) return false;
    }
    return true;
}

std::uint64_t shuffle_source(const Block& b, unsigned int warp, const SimtThread& t) {
    const unsigned int width = t.width;
    const unsigned int lane = t.lane;
    const unsigned int base = lane & ~(width - 1);
    unsigned int src = lane;
    switch (t.shuffle) {
        case ShuffleKind::Index:
            src =
                base + static_cast<unsigned int>(((t.arg % int(width)) + int(width)) % int(width));
            break;
        case ShuffleKind::Up:
            if (t.arg >= 0 && lane - base >= static_cast<unsigned int>(t.arg)) src = lane - t.arg;
            break;
        case ShuffleKind::Down:
            if (t.arg >= 0 && lane - base + static_cast<unsigned int>(t.arg) < width)
                src = lane + t.arg;
            break;
        case ShuffleKind::Xor: {
            unsigned int x = lane ^ static_cast<unsigned int>(t.arg);
            // Lanes may read earlier groups of the width but never later ones.
            if (x < base + width && x < 32) src = x;
            break;
        }
    }
    // A source lane outside the mask has no defined value; the caller keeps its own.
    if ((t.mask >> src & 1u) == 0) src = lane;
    return b.threads[warp * 32 + src].value;
}

void complete_collective(Block& b, unsigned int warp, unsigned int mask) {
    unsigned int votes = 0;
    for (unsigned int lane = 0; lane < 32; ++lane) {
        if ((mask >> lane & 1u) == 0) continue;
        const SimtThread& t = b.threads[warp * 32 + lane];
        if (t.kind == Collective::Ballot && t.value != 0) votes |= 1u << lane;
    }
    for (unsigned int lane = 0; lane < 32; ++lane) {
        if ((mask >> lane & 1u) == 0) continue;
        SimtThread& t = b.threads[warp * 32 + lane];
        switch (t.kind) {
            case Collective::Sync:
                t.result = 0;
                break;
            case Collective::Ballot:
                t.result = votes;
                break;
            case Collective::Shuffle:
                t.result = shuffle_source(b, warp, t);
                break;
        }
    }
    // A lane with barriers still to meet enters the next one at once: it stays held.
    unsigned int held = 0;
    for (unsigned int lane = 0; lane < 32; ++lane) {
        if ((mask >> lane & 1u) == 0) continue;
        SimtThread& t = b.threads[warp * 32 + lane];
        if (t.repeats != 0) {
            --t.repeats;
            held |= 1u << lane;
        } else {
            t.state = State::Ready;
        }
    }
    b.waiting_lanes[warp] &= ~mask | held;
    b.released_lanes[warp] |= mask & ~held;
    // Every lane of the mask held again: the next barrier is complete as well.
    if (held == mask) complete_collective(b, warp, mask);
}

// Fails the launch of a collective whose mask leaves out the calling lane or names lanes that
// have exited. Out of line: the messages' strings would otherwise take a frame of their own in
// every lane's stack at every collective.
[[noreturn, gnu::cold, gnu::noinline]] void bad_collective_mask(SimtThread& t, unsigned int mask) {
    Block& b = *t.block;
    if ((mask & (1u << t.lane)) == 0) {
        b.grid->fail(cudaErrorLaunchFailure,
                     block_name(b) + " thread " + std::to_string(t.ids.rank) + ": " +
                         collective_name(t) + " with a mask that leaves out the calling lane");
        throw FiberAbort{};
    }
    std::ostringstream why;
    why << block_name(b) << " warp " << t.warp << ": " << collective_name(t) << " mask 0x"
        << std::hex << mask << " names lanes that have exited (0x"
        << (mask & b.exited_lanes[t.warp]) << ")";
    b.grid->fail(cudaErrorLaunchFailure, why.str());
    throw FiberAbort{};
}

std::uint64_t collective(Collective kind, unsigned int mask, std::uint64_t value,
                         ShuffleKind shuffle, int arg, int width, unsigned int times = 1) {
    SimtThread& t = self();
    check_abort(t);
    Block& b = *t.block;
    t.kind = kind;
    t.shuffle = shuffle;
    const unsigned int bit = 1u << t.lane;
    if ((mask & bit) == 0 || (mask & b.exited_lanes[t.warp]) != 0) bad_collective_mask(t, mask);
    if (width <= 0 || width > 32 || (width & (width - 1)) != 0) width = 32;
    t.mask = mask;
    t.value = value;
    t.arg = arg;
    t.width = width;
    t.repeats = times - 1;
    t.state = State::Collective;
    t.waiting_in = collective_name(t);
    t.synced = true;
    b.waiting_lanes[t.warp] |= bit;
    for (unsigned int m = mask & b.paused_lanes[t.warp] & ~bit; m != 0; m &= m - 1)
        b.threads[t.warp * 32 + static_cast<unsigned int>(__builtin_ctz(m))].kicked = true;
    if (collective_complete(b, t.warp, mask)) complete_collective(b, t.warp, mask);
    // Held still: by peers yet to come, or by its own next barrier.
    if (t.state == State::Collective) wait_released(t);
    return t.result;
}

void thread_exited(SimtThread& t) {
    Block& b = *t.block;
    t.state = State::Exited;
    --b.live;
    const unsigned int bit = 1u << t.lane;
    b.exited_lanes[t.warp] |= bit;
    b.barrier_lanes[t.warp] &= ~bit;  // a lane of an aborted launch leaves its barrier
    // Only the lanes in a collective can be waiting for it (mostly none: every thread of a
    // launch passes here).
    unsigned int waiting = b.waiting_lanes[t.warp];
    if (waiting != 0 && !b.grid->abort.load()) {
        for (; waiting != 0; waiting &= waiting - 1) {
            const unsigned int lane = static_cast<unsigned int>(__builtin_ctz(waiting));
            const SimtThread& waiter = b.threads[t.warp * 32 + lane];
            if ((waiter.mask & bit) == 0) continue;
            std::ostringstream why;
            why << block_name(b) << " warp " << t.warp << ": lane " << t.lane
                << " exited while lane " << lane << " waits for it in " << waiter.waiting_in
                << " (mask 0x" << std::hex << waiter.mask << ")";
            b.grid->fail(cudaErrorLaunchFailure, why.str());
            break;
        }
    }
    // Exited threads count as arrived at the block barrier.
    if (b.live > 0 && b.barrier_arrived > 0 && b.barrier_arrived == b.live) release_barrier(b);
}

void thread_entry(void* arg) {
    SimtThread& t = *static_cast<SimtThread*>(arg);
    Grid& g = *t.block->grid;
    try {
        g.request.kernel->thunk(g.argv.data());
    } catch (const FiberAbort&) {
    } catch (const std::exception& e) {
        g.fail(cudaErrorLaunchFailure, block_name(*t.block) + " thread " +
                                           std::to_string(t.ids.rank) + " threw: " + e.what());
    } catch (...) {
        g.fail(cudaErrorLaunchFailure,
               block_name(*t.block) + " thread " + std::to_string(t.ids.rank) + " threw");
    }
    thread_exited(t);
}

// ---- faults in device code ---------------------------------------------------------------
// A SIGSEGV or SIGBUS while a fiber runs device code is the device's illegal address: the
// handler restarts the faulting fiber on a fresh frame of its own stack in fault_landing(),
// which fails the launch and ends the fiber without unwinding the frames that faulted.
// Faults anywhere else go to the handler that was installed before.

struct sigaction g_previous_segv;
struct sigaction g_previous_bus;
thread_local void* t_fault_address = nullptr;
thread_local int t_fault_signal = 0;

void fault_landing() {
    SimtThread& t = *t_current;
    std::ostringstream why;
    why << block_name(*t.block) << " thread " << t.ids.rank << ": "
        << (t_fault_signal == SIGBUS ? "bus error" : "illegal address") << " " << t_fault_address;
    t.block->grid->fail(cudaErrorIllegalAddress, why.str());
    thread_exited(t);
    t.fiber->abandon();
}

void fault_handler(int sig, siginfo_t* info, void* context) {
    if (t_probe != nullptr) siglongjmp(*t_probe, 1);
    SimtThread* t = t_current;
    if (t == nullptr || t->fiber == nullptr) {
        const struct sigaction& previous = sig == SIGBUS ? g_previous_bus : g_previous_segv;
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(sig, info, context);
            return;
        }
        if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
            previous.sa_handler != nullptr) {
            previous.sa_handler(sig);
            return;
        }
        signal(sig, SIG_DFL);  // the access faults again and ends the process as usual
        return;
    }
    t_fault_address = info->si_addr;
    t_fault_signal = sig;
    auto* uc = static_cast<ucontext_t*>(context);
    auto top = reinterpret_cast<std::uintptr_t>(t->fiber->stack_top());
    // A call frame as the ABI expects it at a function's entry: 16-byte alignment minus the
    // return address slot.
    std::uintptr_t sp = ((top - 256) & ~std::uintptr_t(15)) - 8;
    uc->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp);
    uc->uc_mcontext.gregs[REG_RIP] =
        static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(&fault_landing));
}

void install_fault_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = &fault_handler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &g_previous_segv);
        sigaction(SIGBUS, &sa, &g_previous_bus);
    });
}

// An alternate signal stack for the calling executor thread, so that a fiber whose stack
// overflowed into its guard page still reaches the handler.
class AltStack {
  public:
    AltStack() : memory_(kBytes) {
        stack_t ss{};
        ss.ss_sp = memory_.data();
        ss.ss_size = kBytes;
        sigaltstack(&ss, &previous_);
    }
    ~AltStack() { sigaltstack(&previous_, nullptr); }

  private:
    static constexpr std::size_t kBytes = 64 * 1024;
    std::vector<unsigned char> memory_;
    stack_t previous_{};
};

// ---- blocks -----------------------------------------------------------------------------

std::unique_ptr<Block> make_block(Grid& g, uint3 index) {
    const LaunchRequest& r = g.request;
    auto b = std::make_unique<Block>();
    b->grid = &g;
    b->index = index;
    const unsigned int n = r.block.x * r.block.y * r.block.z;
    const unsigned int warps = (n + 31) / 32;
    const unsigned char fill = gpu().poison_shared ? 0xA5 : 0x00;
    b->dynamic_shared.assign(std::max<std::size_t>(r.dynamic_shared, 16), fill);
    b->static_arena.assign(
        gpu().shared_per_block_optin - std::min(gpu().shared_per_block_optin, r.dynamic_shared),
        fill);
    b->exited_lanes.assign(warps, 0);
    b->waiting_lanes.assign(warps, 0);
    b->barrier_lanes.assign(warps, 0);
    b->paused_lanes.assign(warps, 0);
    b->released_lanes.assign(warps, 0);
    if (n % 32 != 0) b->exited_lanes[warps - 1] = ~((1u << (n % 32)) - 1);
    if (FiberGroup::sanitized()) {
        for (unsigned int w = 0; w < warps; ++w) {
            const std::string name = block_name(*b) + " warp " + std::to_string(w);
            b->warp_groups.push_back(std::make_unique<FiberGroup>(name.c_str()));
        }
    }
    b->threads.resize(n);
    b->live = n;
    for (unsigned int rank = 0; rank < n; ++rank) {
        SimtThread& t = b->threads[rank];
        t.block = b.get();
        t.lane = rank & 31;
        t.warp = rank >> 5;
        t.ids.rank = rank;
        t.ids.thread_idx =
            uint3{rank % r.block.x, (rank / r.block.x) % r.block.y, rank / (r.block.x * r.block.y)};
        t.ids.block_idx = index;
        t.ids.block_dim = r.block;
        t.ids.grid_dim = r.grid;
        t.stores_until_turn = kStoresPerTurn;
        t.pages = &b->pages;
        t.fiber = std::make_unique<Fiber>(
            gpu().fiber_stack_bytes, &thread_entry, &t,
            b->warp_groups.empty() ? nullptr : b->warp_groups[t.warp].get());
    }
    return b;
}

// `lanes`: the lanes of a rotation that share the thread's time, this one included (1 for a
// thread that starts or runs on from a primitive). Returns the thread that came back: t, or a
// lane of its warp that t (or a lane t switched to) switched to (s.switched then).
SimtThread& resume(Scheduler& s, SimtThread& t, unsigned int lanes = 1) {
    t.block->released_lanes[t.warp] &= ~(1u << t.lane);
    s.switches_left = kSwitchesPerResume;
    s.switched = false;
    t_current = &t;
    t_turn_sim_ns = 0;
    simt::cpu::current_fiber = &t;
    // A lane that runs on from its turn, after another lane's turn, continues the rotation:
    // for the watchdog no primitive was reached. Its lanes leaving it or new lanes coming
    // start a new one.
    if (t.state != State::Turn || !s.last_turn)
        s.resumes.store(s.resumes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    s.rotation.store(lanes, std::memory_order_relaxed);
    s.running.store(&t, std::memory_order_relaxed);
    SimtThread& back = *static_cast<SimtThread*>(t.fiber->resume()->arg());
    s.last_turn = back.state == State::Turn;
    // Within a rotation a lane is always running.
    if (!s.last_turn) s.running.store(nullptr, std::memory_order_relaxed);
    t_current = nullptr;
    simt::cpu::current_fiber = nullptr;
    return back;
}

struct PassResult {
    unsigned int ran = 0;
    bool progress = false;
    // A thread can run that the pass left alone: released from a collective or barrier, or
    // kicked out of its park, after the pass had looked at it. The block must not sleep.
    bool runnable = false;
    std::uint64_t host_ns = 0, sim_ns = 0;  // the clocks as the pass began
};

// The scheduler's look, outside the thread's fiber, at the words it waits on: through the
// probe, as the monitor's, since the host may have unmapped one meanwhile (the thread, run
// again, then faults itself).
bool own_watches_hold(const SimtThread& t) { return watches_hold(t.watches); }

// One entry per word, with the value the thread loaded last.
void compact_watches(SimtThread& t) {
    std::vector<Watch>& w = t.watches;
    std::stable_sort(w.begin(), w.end(),
                     [](const Watch& x, const Watch& y) { return x.address < y.address; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (i + 1 < w.size() && w[i + 1].address == w[i].address) continue;
        w[out++] = w[i];
    }
    w.resize(out);
    t.watch_duplicates = false;
}

std::uint64_t park_max_ns() {
    return std::uint64_t(std::max(1u, gpu().idle_park_max_ms)) * 1000000ull;
}

// A parked thread runs again when a word it waits on changed, or when it was parked for
// idle_park_max_ms of host or of sim time (it may also wait on plain loads or on the
// clock, which nothing watches).
bool park_over(const SimtThread& t, std::uint64_t host, std::uint64_t sim, std::uint64_t park_max) {
    return host - t.parked_host_ns >= park_max || sim - t.parked_sim_ns >= park_max ||
           !own_watches_hold(t);
}

// The lanes of warp w a pass need not look at: exited ones and, unless the launch is aborting,
// those held in a collective or a barrier (waiting_lanes and barrier_lanes have exactly the
// lanes whose state is Collective and Barrier). Read from the block's per-warp masks, so that a
// pass over a block whose lanes mostly wait touches only the threads that can run.
unsigned int lanes_held(const Block& b, std::size_t w, bool aborting) {
    return b.exited_lanes[w] | (aborting ? 0u : b.waiting_lanes[w] | b.barrier_lanes[w]);
}

// Calls visit(rank) for every thread of ranks [from, to) in order whose lane is not held, the
// masks read again after every visit (a visit may complete or enter a collective), and
// warp_done(w) after the threads of each warp w it looked at.
template <class Visit, class WarpDone>
void for_each_unheld(const Block& b, std::size_t from, std::size_t to, bool aborting, Visit&& visit,
                     WarpDone&& warp_done) {
    for (std::size_t w = from / 32; w * 32 < to; ++w) {
        const std::size_t warp_end = std::min(to, (w + 1) * 32);
        for (std::size_t rank = std::max(from, w * 32); rank < warp_end;) {
            const unsigned int lane = static_cast<unsigned int>(rank % 32);
            unsigned int open = ~lanes_held(b, w, aborting) & (~0u << lane);
            if (warp_end - w * 32 < 32) open &= (1u << (warp_end - w * 32)) - 1u;
            if (open == 0) break;
            rank = w * 32 + static_cast<std::size_t>(__builtin_ctz(open));
            visit(rank);
            ++rank;
        }
        warp_done(w);
    }
}

template <class Visit>
void for_each_unheld(const Block& b, std::size_t from, std::size_t to, bool aborting,
                     Visit&& visit) {
    for_each_unheld(b, from, to, aborting, visit, [](std::size_t) {});
}

// A pass made progress unless every live thread of the block is idle (only polls) and
// none exited: then the block may sleep until something changes.
PassResult run_pass(Scheduler& s, Block& b, unsigned int start) {
    PassResult r;
    const bool aborting = b.grid->abort.load();
    const std::size_t n = b.threads.size();
    const unsigned int live_before = b.live;
    const std::uint64_t generation = idle_registry().generation.load(std::memory_order_relaxed);
    const bool woken = generation != b.wake_generation;
    b.wake_generation = generation;
    const std::uint64_t host = host_ns();
    const std::uint64_t sim = sim_ns_at(host);
    r.host_ns = host;
    r.sim_ns = sim;
    const bool barrier_kick = b.barrier_kick;
    b.barrier_kick = false;
    // Read once per pass: the description is not looked up per parked thread.
    const std::uint64_t park_max = park_max_ns();
    unsigned int turns = 0;  // lanes of the warp at hand that stopped at a turn
    unsigned int turn_count = 0;
    auto visit = [&](std::size_t rank) {
        SimtThread& t = b.threads[rank];
        if (t.state == State::Exited) return;
        if (!aborting && (t.state == State::Barrier || t.state == State::Collective)) return;
        if (woken || aborting || !t.idle) t.skip = 0;
        // A notification wakes the block, not every parked thread: device models notify after
        // every completion they post, and a parked thread whose words still hold would only
        // poll them again.
        if (t.state == State::Paused && t.watchable && !aborting) {
            if (!t.parked) {
                t.parked = true;
                t.parked_host_ns = host;
                t.parked_sim_ns = sim;
            }
            if (!t.kicked && !barrier_kick && !park_over(t, host, sim, park_max)) {
                ++r.ran;  // it could have run: not a stuck block
                return;
            }
        } else if (t.state == State::Paused && !t.kicked && t.skipped < t.skip) {
            ++t.skipped;
            ++r.ran;
            return;
        }
        t.skipped = 0;
        const bool was_idle = t.state == State::Paused && t.idle;
        // The lane that came back: t, or one of its warp that ran after a switch (work: the
        // lanes of a warp switch only to lanes released by a peer).
        SimtThread& back = resume(s, t);
        ++r.ran;
        if (s.switched) r.progress = true;
        if (back.state == State::Turn) {
            turns |= 1u << back.lane;
            ++turn_count;
            return;
        }
        if (back.state == State::Paused && back.idle && !back.watchable)
            back.skip = std::min(back.skip * 2 + 1, 15u);
        // Into a barrier or collective after work of its own: progress, though it now waits.
        if ((back.state == State::Barrier || back.state == State::Collective) &&
            (!was_idle || back.stored_since_pause))
            r.progress = true;
    };
    // The lanes of the warp at hand that took a turn run on, in lane order, until each has
    // reached a primitive or exited, before the pass goes on to the next warp. A lane that has
    // the warp to itself runs on without turns.
    auto run_turns = [&](std::size_t w) {
        while (turns != 0) {
            for (unsigned int m = turns; m != 0; m &= m - 1) {
                const unsigned int lane = static_cast<unsigned int>(__builtin_ctz(m));
                const unsigned int bit = 1u << lane;
                SimtThread& t = b.threads[w * 32 + lane];
                const unsigned int lanes = turn_count;
                turns &= ~bit;
                if (lanes == 1) t.stores_until_turn = ~0u;
                SimtThread& back = resume(s, t, lanes);
                if (lanes == 1) t.stores_until_turn = kStoresPerTurn;
                if (s.switched) {
                    // t waits in a primitive or was run again by a lane it switched to; the
                    // lane that came back may be at a turn of its own.
                    r.progress = true;
                    if (&back != &t && back.state == State::Turn) {
                        turns |= 1u << back.lane;
                        ++turn_count;
                    }
                }
                if (t.state == State::Turn) {
                    turns |= bit;
                    continue;
                }
                --turn_count;
                // It stored since it last paused: whatever it waits in now, that was work.
                if (t.state == State::Barrier || t.state == State::Collective) r.progress = true;
            }
        }
    };
    const std::size_t first = n == 0 ? 0 : start % n;
    for_each_unheld(b, first, n, aborting, visit, run_turns);
    for_each_unheld(b, 0, first, aborting, visit, run_turns);
    if (b.live != live_before) r.progress = true;
    // A thread held in a barrier or collective waits for its peers and does nothing until they
    // come: only the threads that can run tell whether the block is busy. (Lanes that wait at
    // the end of the kernel for a leader that polls must not keep their block awake.)
    if (!r.progress)
        for_each_unheld(b, 0, n, false, [&](std::size_t rank) {
            const SimtThread& t = b.threads[rank];
            if (t.state != State::Exited && t.state != State::Barrier && !t.idle) r.progress = true;
            // A lane that entered a collective or a barrier after the pass had passed the lanes
            // it needs: they run in the next pass, whatever their words hold.
            if (t.state == State::Ready || (t.state == State::Paused && t.kicked))
                r.runnable = true;
        });
    if (b.barrier_kick) r.runnable = true;
    return r;
}

// After a pass without progress: true when every live thread is parked on watched words
// or waits in a barrier or collective (for parked ones), so that the block may sleep
// until a watched word changes. Fills the sleeper with the words and the latest wake-up.
bool prepare_deep_sleep(Block& b, Sleeper& sleeper, const PassResult& pass) {
    std::vector<Watch>& out = sleeper.watches;
    out.clear();
    const std::uint64_t host = pass.host_ns;
    const std::uint64_t sim = pass.sim_ns;
    const std::uint64_t park_max = park_max_ns();
    std::uint64_t due_host = ~0ull, due_sim = ~0ull;
    const SimtThread* most = nullptr;  // the thread with the most words
    // Only the lanes outside barriers and collectives (mostly a few leaders of a block whose
    // other lanes wait for them) are looked at.
    bool all_parked = true;
    for_each_unheld(b, 0, b.threads.size(), false, [&](std::size_t rank) {
        SimtThread& t = b.threads[rank];
        if (!all_parked) return;
        if (t.state != State::Paused || !t.watchable || t.kicked) {
            all_parked = false;
            return;
        }
        if (!t.parked) {
            t.parked = true;
            t.parked_host_ns = host;
            t.parked_sim_ns = sim;
        }
        due_host = std::min(due_host, t.parked_host_ns + park_max);
        due_sim = std::min(due_sim, t.parked_sim_ns + park_max);
        if (most == nullptr || t.watches.size() > most->watches.size()) most = &t;
    });
    if (!all_parked) return false;
    // Nothing to watch: only a time-out could wake the block.
    if (most == nullptr || most->watches.empty() || b.barrier_kick) return false;
    // One entry per word; two threads that saw different values of a word saw it change. A
    // thread's own words are distinct already, and a coordinator that polls hundreds of them
    // has them in address order (compacted at its pause): its list goes first, sorted, the
    // few words of the others are sorted apart and merged in, so that a block that falls
    // asleep twice per command does not sort the coordinator's words every time.
    const auto by_address = [](const Watch& x, const Watch& y) { return x.address < y.address; };
    out.assign(most->watches.begin(), most->watches.end());
    if (!std::is_sorted(out.begin(), out.end(), by_address))
        std::sort(out.begin(), out.end(), by_address);
    const std::size_t first = out.size();
    for_each_unheld(b, 0, b.threads.size(), false, [&](std::size_t rank) {
        const SimtThread& t = b.threads[rank];
        if (&t != most) out.insert(out.end(), t.watches.begin(), t.watches.end());
    });
    if (out.size() == first) {
        sleeper.due_host_ns = due_host;
        sleeper.due_sim_ns = due_sim;
        return true;
    }
    std::sort(out.begin() + std::ptrdiff_t(first), out.end(), by_address);
    // Merged through the sleeper's own buffer: inplace_merge would allocate one per sleep.
    std::vector<Watch>& merged = sleeper.merged;
    merged.resize(out.size());
    std::merge(out.begin(), out.begin() + std::ptrdiff_t(first),
               out.begin() + std::ptrdiff_t(first), out.end(), merged.begin(), by_address);
    out.swap(merged);
    for (std::size_t i = 1; i < out.size(); ++i) {
        const Watch& x = out[i - 1];
        const Watch& y = out[i];
        if (x.address == y.address && (x.value != y.value || x.bytes != y.bytes)) return false;
    }
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Watch& x, const Watch& y) { return x.address == y.address; }),
              out.end());
    sleeper.due_host_ns = due_host;
    sleeper.due_sim_ns = due_sim;
    return true;
}

std::string deadlock_report(const Block& b) {
    std::ostringstream s;
    s << block_name(b) << " cannot make progress: " << b.barrier_arrived << " of " << b.live
      << " live threads at __syncthreads";
    for (std::size_t w = 0; w < b.waiting_lanes.size(); ++w) {
        if (b.waiting_lanes[w] == 0) continue;
        const SimtThread& first = b.threads[w * 32 + __builtin_ctz(b.waiting_lanes[w])];
        s << "; warp " << w << " lanes 0x" << std::hex << b.waiting_lanes[w] << " in "
          << first.waiting_in << " mask 0x" << first.mask << std::dec;
    }
    return s.str();
}

// A block whose live threads all wait in barriers or collectives can never continue: every
// primitive it waits for is local to the block.
void check_stuck(Block& b, bool ran_any) {
    if (ran_any) {
        b.stuck_since_ns = 0;
        return;
    }
    const std::uint64_t now = sim_ns();
    if (b.stuck_since_ns == 0) b.stuck_since_ns = now;
    if (b.stuck_reported ||
        now - b.stuck_since_ns < std::uint64_t(gpu().deadlock_report_ms) * 1000000ull)
        return;
    b.stuck_reported = true;
    std::string report = deadlock_report(b);
    if (gpu().deadlock_is_error)
        b.grid->fail(cudaErrorLaunchFailure, report);
    else
        trace("kernel " + b.grid->request.name + ": " + report);
}

// A block that made progress a moment ago is mostly answered soon after (a drive model posts
// the completion of the command it submitted, a submitter its next request): while the host
// has idle cores it watches its words on its own core for a while before it sleeps. That
// spares the announcer a wake-up and the block the latency of one, which on a virtual machine
// costs more than the answer itself (50-90 us from the store to the block's first pass, measured
// on a VM). The while covers the gap between two requests of one submitter that does something
// with each answer (checks it, copies it on) before it asks again: at 100 us the blocks slept
// between most sequential 1 MiB reads, and that sleep was a fifth of each request's time.
constexpr std::uint64_t kSpinAfterProgressNs = 1000000;

// Before a block with every thread parked sleeps: false when it must look again, because its
// launch ends or a word its threads wait on changed since they loaded it. Notifications since
// `*generation` that left every word as it was are no reason to (the stores of the other
// blocks, of the models and of the submitters for queues this block does not wait on: a few per
// command of each): a deep sleeper is only ever woken for a word that changed or for its
// launch's end, and such a notification, had it come a moment later, would not have woken it
// either. `*generation` is then the generation at which the words were compared, which the
// sleep starts from: a notification after it is looked at by its notifier.
bool words_unchanged(const Block& b, const Sleeper& s, std::uint64_t* generation) {
    const std::uint64_t now = idle_registry().generation.load();
    if (now == *generation) return true;
    // The end of a launch is stored before the generation moves for it (Grid::fail).
    if (b.grid->abort.load() || !watches_hold(s.watches)) return false;
    *generation = now;
    return true;
}

// True when a watched word changed or the launch ends before `until_ns` (host time).
bool spin_for_change(const Block& b, const Sleeper& s, std::uint64_t* generation,
                     std::uint64_t until_ns) {
    unsigned int polls = 0;
    return lumra::sim::spin::spin_until_helping(
        [&] {
            if (!words_unchanged(b, s, generation)) return true;
            // The words less often than the generation: a sleeper may watch hundreds.
            return ++polls % 8 == 0 && !watches_hold(s.watches);
        },
        until_ns);
}

void run_block_on_this_thread(Block& b) {
    Scheduler s;
    b.scheduler = &s;
    Sleeper sleeper;
    watch(&s);
    unsigned int backoff_us = 0;
    while (b.live > 0) {
        const std::uint64_t generation = idle_registry().generation.load();
        PassResult r = run_pass(s, b, 0);
        check_stuck(b, r.ran > 0);
        if (r.ran == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (r.progress) {
            backoff_us = 0;
            note_progress(sleeper, generation);
            wake_changed_sleepers();
        } else if (r.runnable) {
            continue;
        } else if (prepare_deep_sleep(b, sleeper, r)) {
            std::uint64_t seen = generation;
            if (!words_unchanged(b, sleeper, &seen)) continue;
            const std::uint64_t now = host_ns();
            if (sleeper.idle_since_ns == 0) sleeper.idle_since_ns = now;
            if (now - sleeper.idle_since_ns < kSpinAfterProgressNs &&
                lumra::sim::spin::spin_pays() &&
                spin_for_change(b, sleeper, &seen, sleeper.idle_since_ns + kSpinAfterProgressNs)) {
                bump(kSpunToChange);
                continue;
            }
            idle_sleep(
                sleeper, seen,
                std::chrono::nanoseconds(sleeper.due_host_ns > now ? sleeper.due_host_ns - now : 0),
                true);
        } else {
            // Threads that poll what nobody watches (plain loads, the clock) are run again at
            // once for the same while after progress, as the words of parked ones are watched.
            const std::uint64_t now = host_ns();
            if (sleeper.idle_since_ns == 0) sleeper.idle_since_ns = now;
            if (now - sleeper.idle_since_ns < kSpinAfterProgressNs && lumra::sim::spin::spin_pays())
                continue;
            idle_wait(sleeper, backoff_us, generation);
        }
    }
    unwatch(&s);
}

// ---- block threads ----------------------------------------------------------------------
// Every block of a launch needs an OS thread of its own for its whole life (persistent grids
// poll for each other). The threads are kept for the next launch: starting thousands of
// them for the launches of a test run would cost more than the kernels.

class BlockThreads {
  public:
    void run(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            Worker* w = idle_.back();
            idle_.pop_back();
            w->job = std::move(job);
            w->cv.notify_one();
            return;
        }
        auto* w = new Worker;
        w->job = std::move(job);
        std::thread([this, w] { work(w); }).detach();
    }

  private:
    struct Worker {
        std::condition_variable cv;
        std::function<void()> job;  // guarded by mutex_
    };

    void work(Worker* w) {
        // The executor's threads carry names, so that what a grid costs can be told apart from
        // the device models beside it (top -H, /proc/PID/task/*/comm).
        pthread_setname_np(pthread_self(), "simt-block");
        AltStack alt_stack;
        std::unique_lock lock(mutex_);
        for (;;) {
            w->cv.wait(lock, [w] { return w->job != nullptr; });
            std::function<void()> job = std::move(w->job);
            w->job = nullptr;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            if (idle_.size() >= kMaxIdle) break;
            idle_.push_back(w);
        }
        lock.unlock();
        delete w;
    }

    // More than the blocks of the engine's grids and a test's grids beside them.
    static constexpr std::size_t kMaxIdle = 64;
    std::mutex mutex_;
    std::vector<Worker*> idle_;  // guarded by mutex_
};

BlockThreads& block_threads() {
    static BlockThreads* t = new BlockThreads;  // its detached threads outlive main
    return *t;
}

// ---- deterministic mode -----------------------------------------------------------------

class DeterministicScheduler {
  public:
    void add(Grid& g, std::vector<uint3> indexes) {
        std::lock_guard lock(mutex_);
        for (uint3 i : indexes) incoming_.push_back({&g, i});
        if (!started_) {
            started_ = true;
            std::thread([this] { loop(); }).detach();
        }
        cv_.notify_one();
    }

  private:
    struct Pending {
        Grid* grid;
        uint3 index;
    };

    void loop() {
        pthread_setname_np(pthread_self(), "simt-blocks");
        AltStack alt_stack;
        Scheduler s;
        Sleeper sleeper;
        watch(&s);
        std::list<std::unique_ptr<Block>> blocks;
        unsigned int backoff_us = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !blocks.empty() || !incoming_.empty(); });
                rng_.seed(g_seed.load() + seed_offset_++);
                for (Pending& p : incoming_) blocks.push_back(make_block(*p.grid, p.index));
                incoming_.clear();
            }
            const std::uint64_t generation = idle_registry().generation.load();
            bool progress = false;
            bool runnable = false;
            bool ran_any = false;
            for (auto it = blocks.begin(); it != blocks.end();) {
                Block& b = **it;
                const unsigned int start = static_cast<unsigned int>(rng_() % b.threads.size());
                PassResult r = run_pass(s, b, start);
                check_stuck(b, r.ran > 0);
                progress |= r.progress;
                runnable |= r.runnable;
                ran_any |= r.ran > 0;
                if (b.live == 0) {
                    finish(b);
                    it = blocks.erase(it);
                    progress = true;
                } else {
                    ++it;
                }
            }
            if (progress) {
                backoff_us = 0;
            } else if (runnable) {
                // The threads another pass runs at once.
            } else if (ran_any) {
                idle_wait(sleeper, backoff_us, generation);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    static void finish(Block& b) {
        Grid& g = *b.grid;
        std::size_t used = g.static_shared_used.load();
        while (b.static_used > used &&
               !g.static_shared_used.compare_exchange_weak(used, b.static_used)) {
        }
        std::lock_guard lock(g.done_mutex);
        if (--g.blocks_left == 0) g.done_cv.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Pending> incoming_;  // guarded by mutex_
    bool started_ = false;           // guarded by mutex_
    std::mt19937_64 rng_;            // used by the scheduler thread only (seeded under mutex_)
    std::uint64_t seed_offset_ = 0;  // guarded by mutex_
};

DeterministicScheduler& deterministic() {
    static DeterministicScheduler* d = new DeterministicScheduler;
    return *d;
}

std::vector<uint3> block_indexes(dim3 grid) {
    std::vector<uint3> out;
    for (unsigned int z = 0; z < grid.z; ++z)
        for (unsigned int y = 0; y < grid.y; ++y)
            for (unsigned int x = 0; x < grid.x; ++x) out.push_back(uint3{x, y, z});
    return out;
}

}  // namespace

cudaError_t run_grid(const LaunchRequest& request) {
    install_fault_handler();
    Grid g(request);
    LiveGrid live(g);
    std::vector<uint3> indexes = block_indexes(request.grid);
    if (static_cast<ExecutorMode>(g_mode.load()) == ExecutorMode::Deterministic) {
        g.blocks_left = indexes.size();
        deterministic().add(g, indexes);
        std::unique_lock lock(g.done_mutex);
        g.done_cv.wait(lock, [&] { return g.blocks_left == 0; });
    } else {
        g.blocks_left = indexes.size();
        auto run_block = [&g](uint3 index) {
            std::unique_ptr<Block> b = make_block(g, index);
            run_block_on_this_thread(*b);
            std::size_t used = g.static_shared_used.load();
            while (b->static_used > used &&
                   !g.static_shared_used.compare_exchange_weak(used, b->static_used)) {
            }
            b.reset();
            // The grid lives on the launching thread's stack: notify while holding the
            // lock, so that it is not gone before the notification.
            std::lock_guard lock(g.done_mutex);
            if (--g.blocks_left == 0) g.done_cv.notify_all();
        };
        for (std::size_t i = 1; i < indexes.size(); ++i)
            block_threads().run([&run_block, index = indexes[i]] { run_block(index); });
        // The first block runs on the launching thread (its stream's), which waits for the
        // grid anyway and is the block's own for as long as the grid lives: a launch hands
        // one block less to another thread, and a grid of one block none, which spares a
        // wake-up at its start and one at its end.
        thread_local AltStack alt_stack;
        (void)&alt_stack;
        run_block(indexes.front());
        std::unique_lock lock(g.done_mutex);
        g.done_cv.wait(lock, [&] { return g.blocks_left == 0; });
    }
    {
        std::lock_guard lock(registry_mutex());
        KernelInfo* k = find_kernel(request.kernel->function);
        if (k != nullptr)
            k->static_shared_seen = std::max(k->static_shared_seen, g.static_shared_used.load());
    }
    return static_cast<cudaError_t>(g.error.load());
}

void wake_sleepers() {
    IdleRegistry& r = idle_registry();
    r.generation.fetch_add(1);
    // Device models call this after every completion they post: without sleepers it is one
    // atomic increment and one load.
    if (r.count.load() == 0) return;
    std::lock_guard lock(r.mutex);
    // A deep sleeper whose words all hold their values would only find every thread still
    // parked: the store announced is not one it waits for. The announcing side stored before
    // it calls this, and a block that saw the generation move before it slept does not sleep.
    for (Sleeper* s : r.sleepers)
        if (!s->deep || !watches_hold(s->watches)) wake_sleeper(*s, WakeReason::Notify);
}

void notify_device() { wake_sleepers(); }

std::size_t sleeping_blocks() { return idle_registry().count.load(); }

std::size_t running_grids() {
    LiveGrids& live = live_grids();
    std::lock_guard lock(live.mutex);
    return live.grids.size();
}

void wait_until_no_grid_runs() {
    LiveGrids& live = live_grids();
    std::unique_lock lock(live.mutex);
    live.ended.wait(lock, [&] { return live.grids.empty(); });
}

IdleWakeStats idle_wake_stats() {
    std::uint64_t n[kWakeCounts];
    {
        WakeCountTotals& t = wake_count_totals();
        std::lock_guard lock(t.mutex);
        for (int i = 0; i < kWakeCounts; ++i) {
            n[i] = t.ended[i];
            for (const WakeCounters* c : t.live) n[i] += c->n[i].load(std::memory_order_relaxed);
        }
    }
    // In the order of WakeCount.
    static constexpr std::uint64_t IdleWakeStats::*kFields[kWakeCounts] = {
        &IdleWakeStats::sleeps,         &IdleWakeStats::deep_sleeps,
        &IdleWakeStats::not_slept,      &IdleWakeStats::by_notify,
        &IdleWakeStats::by_block_store, &IdleWakeStats::by_monitor_change,
        &IdleWakeStats::by_monitor_due, &IdleWakeStats::by_abort,
        &IdleWakeStats::deep_timed_out, &IdleWakeStats::shallow_timed_out,
        &IdleWakeStats::late_ns,        &IdleWakeStats::spun_to_change};
    IdleWakeStats out;
    for (int i = 0; i < kWakeCounts; ++i) out.*kFields[i] = n[i];
    return out;
}

void reset_executor_mode() { set_executor_mode(ExecutorMode::Threads, 1); }

void set_executor_mode(ExecutorMode mode, std::uint64_t seed) {
    g_mode.store(static_cast<int>(mode));
    g_seed.store(seed);
}

}  // namespace lumra::sim::cuda

// ---- the device side of the dialect ---------------------------------------------------------

namespace simt::cpu {

using lumra::sim::cuda::Collective;

const ThreadIds& ids() { return lumra::sim::cuda::self().ids; }

void syncthreads() { (void)syncthreads_count(0); }

int syncthreads_count(int predicate) {
    using namespace lumra::sim::cuda;
    SimtThread& t = self();
    check_abort(t);
    Block& b = *t.block;
    ++b.barrier_arrived;
    b.barrier_count += predicate != 0 ? 1 : 0;
    t.state = State::Barrier;
    b.barrier_lanes[t.warp] |= 1u << t.lane;
    t.waiting_in = "__syncthreads";
    t.synced = true;
    b.barrier_kick = true;
    if (b.barrier_arrived == b.live)
        release_barrier(b);
    else
        wait_released(t);
    return t.barrier_result;
}

void syncwarp(unsigned int mask) {
    lumra::sim::cuda::collective(Collective::Sync, mask, 0, ShuffleKind::Index, 0, 32);
}

void syncwarp_twice(unsigned int mask) {
    lumra::sim::cuda::collective(Collective::Sync, mask, 0, ShuffleKind::Index, 0, 32, 2);
}

unsigned int ballot(unsigned int mask, int predicate) {
    return static_cast<unsigned int>(lumra::sim::cuda::collective(
        Collective::Ballot, mask, predicate != 0 ? 1 : 0, ShuffleKind::Index, 0, 32));
}

unsigned int activemask() {
    using namespace lumra::sim::cuda;
    SimtThread& t = self();
    return ~t.block->exited_lanes[t.warp];
}

std::uint64_t shuffle(unsigned int mask, std::uint64_t value, ShuffleKind kind, int arg,
                      int width) {
    return lumra::sim::cuda::collective(Collective::Shuffle, mask, value, kind, arg, width);
}

void pause(unsigned int) {
    using namespace lumra::sim::cuda;
    SimtThread& t = self();
    check_abort(t);
    t.state = State::Paused;
    t.waiting_in = "pause";
    t.idle = !t.stored_since_pause;
    if (t.idle && t.watch_duplicates) compact_watches(t);
    t.watchable = t.idle && !t.watch_overflow && (!t.watches.empty() || t.synced);
    t.stored_since_pause = false;
    // A peer that enters a collective with this lane from now on kicks it out of its park.
    t.block->paused_lanes[t.warp] |= 1u << t.lane;
    t.fiber->yield();
    t.state = State::Ready;
    t.watches.clear();
    t.watch_overflow = false;
    t.watch_duplicates = false;
    t.synced = false;
    t.parked = false;
    t.block->paused_lanes[t.warp] &= ~(1u << t.lane);
    t.kicked = false;
    check_abort(t);
}

constinit thread_local FiberState* current_fiber = nullptr;

void record_load(const void* address, std::size_t bytes, std::uint64_t value) {
    using lumra::sim::cuda::SimtThread;
    SimtThread* t = lumra::sim::cuda::t_current;
    if (t == nullptr) return;
    if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8) {
        t->watch_overflow = true;  // nothing the monitor can compare
        return;
    }
    std::vector<lumra::sim::cuda::Watch>& w = t->watches;
    const std::size_t n = w.size();
    for (std::size_t i = n; i > 0 && i + SimtThread::kWatchScan > n; --i) {
        if (w[i - 1].address != address) continue;
        w[i - 1].bytes = static_cast<unsigned int>(bytes);
        w[i - 1].value = value;
        return;
    }
    if (n == SimtThread::kWatchMax) {
        t->watch_overflow = true;
        return;
    }
    if (n >= SimtThread::kWatchScan) t->watch_duplicates = true;
    w.push_back({address, static_cast<unsigned int>(bytes), value});
}

void io_store32(std::uint32_t* reg, std::uint32_t value) {
    // A release, no more: the device code's register store follows a release fence
    // (release_fence_sys), which the thread sanitizer does not follow on its own.
    std::atomic_ref<std::uint32_t>(*reg).store(value, std::memory_order_release);
    // Progress, but no turn: the model behind the register is woken at once.
    if (FiberState* f = current_fiber) {
        f->stored_since_pause = true;
        f->idle = false;
    }
    lumra::sim::cuda::device_io_store(reg);
    lumra::sim::cuda::t_turn_sim_ns = 0;
}

void take_turn() {
    using namespace lumra::sim::cuda;
    SimtThread* t = t_current;
    t->stores_until_turn = kStoresPerTurn;
    t->state = State::Turn;
    t->fiber->yield();
    t->state = State::Ready;
    // A turn ends the lane of a failed launch as a primitive does: else the lanes of a loop
    // without a pause would run on in turns after their launch ended, into memory freed since.
    check_abort(*t);
}

std::uint64_t globaltimer_ns() {
    using lumra::sim::cuda::t_turn_sim_ns;
    // Host code sharing the dialect has no turns: it reads the clock each time.
    if (lumra::sim::cuda::t_current == nullptr) return lumra::sim::cuda::sim_ns();
    if (t_turn_sim_ns == 0) t_turn_sim_ns = lumra::sim::cuda::sim_ns();
    return t_turn_sim_ns;
}

long long clock64() {
    return static_cast<long long>(globaltimer_ns() * lumra::sim::cuda::gpu().sm_clock_mhz / 1000);
}

void* dynamic_shared(std::size_t* bytes) {
    using namespace lumra::sim::cuda;
    Block& b = *self().block;
    if (bytes != nullptr) *bytes = b.grid->request.dynamic_shared;
    return b.dynamic_shared.data();
}

void* static_shared(const void* key, std::size_t bytes, std::size_t align) {
    using namespace lumra::sim::cuda;
    SimtThread& t = self();
    Block& b = *t.block;
    auto it = b.static_offsets.find(key);
    if (it != b.static_offsets.end()) return b.static_arena.data() + it->second;
    std::size_t offset = (b.static_used + align - 1) / align * align;
    if (offset + bytes > b.static_arena.size()) {
        b.grid->fail(cudaErrorLaunchOutOfResources,
                     "static shared memory of " + std::to_string(offset + bytes) +
                         " bytes and the launch's dynamic shared memory exceed the block's limit");
        throw FiberAbort{};
    }
    b.static_offsets.emplace(key, offset);
    b.static_used = offset + bytes;
    return b.static_arena.data() + offset;
}

void check_access(const void* address, std::size_t bytes) {
    using namespace lumra::sim::cuda;
    SimtThread* t = t_current;
    if (t == nullptr) return;  // host code sharing the accessors
    const char* p = static_cast<const char*>(address);
    const std::uint64_t generation = device_range_generation();
    if (t->ranges.holds(p, bytes, generation)) return;
    Block& b = *t->block;
    // The block's shared memory and the thread's own local memory (its stack) are the
    // device's too.
    auto within = [p, bytes, t, generation](const void* begin, std::size_t size) {
        const char* from = static_cast<const char*>(begin);
        if (p < from || p + bytes > from + size) return false;
        t->ranges.add(from, from + size, generation);
        return true;
    };
    // A range every thread of the block may address: its pages go to the block's cache too.
    auto found = [&](const char* begin, const char* end) {
        t->ranges.add(begin, end, generation);
        b.pages.add(begin, end, p, bytes, generation);
    };
    for (const std::vector<unsigned char>* shared : {&b.dynamic_shared, &b.static_arena}) {
        if (within(shared->data(), shared->size())) {
            const char* from = reinterpret_cast<const char*>(shared->data());
            b.pages.add(from, from + shared->size(), p, bytes, generation);
            return;
        }
    }
    if (within(t->fiber->stack_bottom(),
               static_cast<std::size_t>(static_cast<char*>(t->fiber->stack_top()) -
                                        static_cast<char*>(t->fiber->stack_bottom()))))
        return;
    for (unsigned int i = 0; b.ranges.generation == generation && i < 8; ++i) {
        if (p >= b.ranges.begin[i] && p + bytes <= b.ranges.end[i]) {
            found(b.ranges.begin[i], b.ranges.end[i]);
            return;
        }
    }
    DeviceRange range;
    if (find_device_range(address, bytes, &range)) {
        found(range.begin, range.end);
        b.ranges.add(range.begin, range.end, generation);
        return;
    }
    char where[32];
    std::snprintf(where, sizeof(where), "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    b.grid->fail(cudaErrorIllegalAddress,
                 block_name(b) + " thread " + std::to_string(t->ids.rank) + ": illegal address " +
                     where + " (" + std::to_string(bytes) +
                     " bytes outside device memory, registered host ranges and shared memory)");
    throw FiberAbort{};
}

void trap(const char* what) {
    using namespace lumra::sim::cuda;
    SimtThread& t = self();
    t.block->grid->fail(cudaErrorLaunchFailure, block_name(*t.block) + " thread " +
                                                    std::to_string(t.ids.rank) + ": " + what);
    throw FiberAbort{};
}

}  // namespace simt::cpu
