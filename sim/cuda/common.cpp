// Trace, failure on demand, error state, the description and the symbol registry.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>

#include "state.h"

#include <lumrasim/faults.h>
#include <lumrasim/machine.h>
#include <lumrasim/state.h>
#include <lumrasim/trace.h>

namespace lumra::sim::cuda {

namespace {

// Process-wide state under two locks: `mutex` for the trace and the failure rules, `load_mutex`
// for changing the description. Readers of the description take neither.
struct Common {
    std::mutex mutex;
    std::deque<std::string> trace;  // guarded by mutex
    // The fault-engine rules that fail_call() added, by entry point.
    std::unordered_map<std::string, std::vector<int>> rules;  // guarded by mutex
    // Executor threads read the description while a test replaces it for the next launch:
    // every version stays, and a replacement publishes a new one.
    std::atomic<const GpuDescription*> description{nullptr};
    std::vector<std::unique_ptr<GpuDescription>> versions;  // guarded by load_mutex
    // The description comes from the machine on first use, unless a test set one.
    std::mutex load_mutex;
    // False makes the next gpu() call read the machine. It says nothing about `description`, which
    // is set before common() first returns.
    std::atomic<bool> loaded{false};
    bool reset_hook = false;  // guarded by load_mutex
    // 0 means none. The first error stored stays until reset_for_tests().
    std::atomic<int> sticky{0};
};

// The caller holds load_mutex (or is the only one who knows `c`).
void publish_description(Common& c, const GpuDescription& g) {
    // The vector holds pointers, so its growth does not move a description that a reader still
    // refers to.
    c.versions.push_back(std::make_unique<GpuDescription>(g));
    // Pairs with the acquire load in gpu(): whoever sees the pointer also sees the filled
    // description.
    c.description.store(c.versions.back().get(), std::memory_order_release);
}

Common& common() {
    // Leaked on purpose: stream workers and block threads may outlive static destruction.
    static Common* c = [] {
        auto* fresh = new Common;
        // Gives gpu() something to return even if the machine's description cannot be read. No
        // lock is needed, as no other thread can see `fresh` yet.
        publish_description(*fresh, GpuDescription{});
        return fresh;
    }();
    return *c;
}

// `mutex` guards both maps. Adding entries moves neither a KernelInfo nor a VariableInfo, so
// pointers handed out by the find functions survive later registrations of other symbols.
struct Registry {
    std::mutex mutex;
    std::map<const void*, std::unique_ptr<KernelInfo>> kernels;
    std::map<const char*, VariableInfo> variables;  // by address
};

// Built on first use, so registration works in whatever order static initialisers run.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

thread_local cudaError_t t_last_error = cudaSuccess;

}  // namespace

// Sends the line to stderr, to the in-memory list and, if a machine is named, to its trace.
void trace(const std::string& line) {
    std::fprintf(stderr, "lumra-sim cuda: %s\n", line.c_str());
    {
        // The block ends the lock before emit(), which takes a lock of its own and writes to a
        // file.
        Common& c = common();
        std::lock_guard lock(c.mutex);
        c.trace.push_back(line);
        // Only the newest 1000 lines stay.
        if (c.trace.size() > 1000) c.trace.pop_front();
    }
    // The machine's trace lives in its state directory; a process without one keeps the
    // lines in memory only.
    if (std::getenv("LUMRA_SIM_ROOT") != nullptr) lumra::sim::trace::emit("cuda", {{"text", line}});
}

std::vector<std::string> trace_lines() {
    Common& c = common();
    std::lock_guard lock(c.mutex);
    return {c.trace.begin(), c.trace.end()};
}

void clear_trace() {
    Common& c = common();
    std::lock_guard lock(c.mutex);
    c.trace.clear();
}

namespace {

// The machine's fault points: cuda.<runtime call>, cu.<driver call>, nvml.<NVML call>.
std::string point_of(const std::string& function) {
    // cudaMalloc becomes cuda.cudaMalloc and cuInit becomes cu.cuInit. "cuda" must be tested
    // before the fallback, since those names start with "cu" too.
    return function.rfind("nvml", 0) == 0   ? "nvml." + function
           : function.rfind("cuda", 0) == 0 ? "cuda." + function
                                            : "cu." + function;
}

}  // namespace

// Returns 0 when the call may go on, otherwise the code to fail with. The early exit spares calls
// the building of the point's name while no rule exists. Actions of another kind than `fail` also
// give 0 here.
int injected_failure(const char* function) {
    if (!faults::any_rules()) return 0;
    faults::Action action = SIM_FAULT_POINT(point_of(function), nlohmann::json::object());
    return action.kind == faults::Kind::fail ? static_cast<int>(action.code) : 0;
}

// Adds a rule that lets `skip` calls pass and then fails `count` of them: skip 2 becomes nth 3.
// The id is kept under the plain function name, by which failures_fired() looks it up.
void fail_call(const std::string& function, int code, int count, int skip) {
    const int id = faults::add({{"point", point_of(function)},
                                {"nth", skip + 1},
                                {"count", count},
                                {"action", {{"fail", code}}}});
    Common& c = common();
    std::lock_guard lock(c.mutex);
    c.rules[function].push_back(id);
}

// Removes only the rules added through fail_call(); rules that reached the fault engine another
// way stay.
void clear_failures() {
    Common& c = common();
    std::lock_guard lock(c.mutex);
    for (const auto& [function, ids] : c.rules)
        for (int id : ids) faults::remove(id);
    c.rules.clear();
}

// Sums over all rules added for this name. After clear_failures() the ids are forgotten and the
// result is 0, so read it before clearing.
int failures_fired(const std::string& function) {
    Common& c = common();
    std::lock_guard lock(c.mutex);
    auto it = c.rules.find(function);
    if (it == c.rules.end()) return 0;
    int fired = 0;
    for (int id : it->second) fired += static_cast<int>(faults::fired(id));
    return fired;
}

// Records the error for this thread's cudaGetLastError() and hands it back, so that a call can
// record and return in one statement.
cudaError_t fail(cudaError_t error) {
    t_last_error = error;
    return error;
}

cudaError_t sticky_error() { return static_cast<cudaError_t>(common().sticky.load()); }

void set_sticky_error(cudaError_t error) {
    int expected = 0;
    // Stores only while the value is 0: of several errors, also from racing threads, the first one
    // wins and later ones are dropped.
    common().sticky.compare_exchange_strong(expected, static_cast<int>(error));
}

// The first step of a runtime call. A sticky error comes first, so calls made after one do not
// reach the fault rules. Success leaves t_last_error alone: an earlier error must stay readable
// until cudaGetLastError() takes it.
cudaError_t enter(const char* function) {
    cudaError_t sticky = sticky_error();
    if (sticky != cudaSuccess) return fail(sticky);
    int code = injected_failure(function);
    if (code != 0) return fail(static_cast<cudaError_t>(code));
    return cudaSuccess;
}

namespace {

// Reads two hex digits per byte and skips dashes wherever they stand. Text after the last needed
// digit is ignored. On false, `out` may be partly written, so callers pass a scratch buffer.
bool parse_hex_bytes(const std::string& text, std::uint8_t* out, std::size_t count) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size() && n < count * 2; ++i) {
        char ch = text[i];
        if (ch == '-') continue;
        int v = ch >= '0' && ch <= '9'   ? ch - '0'
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                         : -1;
        if (v < 0) return false;
        // The first digit sets the upper half and clears the lower, the second fills it: "a5"
        // gives a0, then a5. `out` therefore needs no initial value.
        out[n / 2] = static_cast<std::uint8_t>(n % 2 == 0 ? v << 4 : out[n / 2] | v);
        ++n;
    }
    return n == count * 2;
}

GpuDescription description_from(const nlohmann::json& section);

// Only a process that names its simulated machine reads it: tests without a state
// directory keep the built-in defaults and never create one in the user's home.
// The caller holds load_mutex.
void load_machine_description(Common& c) {
    // The variable must be set before the first gpu() call, because gpu() marks the description as
    // loaded even when this returns early.
    if (std::getenv("LUMRA_SIM_ROOT") == nullptr) return;
    try {
        // The new description is complete before it is published; if reading it throws, the
        // previous one stays in use.
        publish_description(c, description_from(current_machine().gpu));
    } catch (const std::exception& e) {
        // Allowed under load_mutex because trace() locks the other mutex and does not call gpu().
        trace(std::string("GPU description of the machine not used: ") + e.what());
    }
    // The hook is added once per process, although this function runs again after each reset. It
    // only clears `loaded`; the reading waits for the next gpu() call.
    if (!c.reset_hook) {
        c.reset_hook = true;
        add_reset_hook([] { common().loaded.store(false); });
    }
}

// Starts from the built-in defaults and overrides what the section names; a section that is no
// object gives the defaults. A value of the wrong type throws, which load_machine_description()
// catches and apply_machine_gpu() passes on.
GpuDescription description_from(const nlohmann::json& section) {
    GpuDescription g;
    if (section.is_object()) {
        // A section without "present" means one GPU; only an explicit false gives none.
        g.count = section.value("present", true) ? 1 : 0;
        g.name = section.value("name", g.name);
        std::string cc = section.value("compute_capability", std::string());
        // "8.9" gives 8 and 9. Text such as "9" has already changed `major` when the match fails,
        // so both numbers are set again.
        if (std::sscanf(cc.c_str(), "%d.%d", &g.major, &g.minor) != 2) {
            g.major = 8;
            g.minor = 6;
        }
        g.multiprocessors = section.value("multiprocessors", g.multiprocessors);
        g.memory_bytes = section.value("memory_bytes", g.memory_bytes);
        g.shared_per_block = section.value("shared_mem_per_block", g.shared_per_block);
        g.shared_per_block_optin =
            section.value("shared_mem_per_block_optin", g.shared_per_block_optin);
        unsigned int domain = 0, bus = 0, device = 0;
        // The parts are hexadecimal: "0000:65:00.0" gives domain 0, bus 101, device 0. The
        // function after the dot is not read, and an incomplete address keeps the defaults.
        if (std::sscanf(section.value("bdf", std::string()).c_str(), "%x:%x:%x", &domain, &bus,
                        &device) == 3) {
            g.pci_domain = static_cast<int>(domain);
            g.pci_bus = static_cast<int>(bus);
            g.pci_device = static_cast<int>(device);
        }
        std::uint8_t uuid[16];
        // Parsed into a local array, so a malformed UUID leaves the default whole.
        if (parse_hex_bytes(section.value("uuid", std::string()), uuid, 16))
            std::memcpy(g.uuid, uuid, 16);
        g.p2p_tokens = section.value("p2p_token", g.p2p_tokens);
        g.driver_version = section.value("driver_version", g.driver_version);
        g.sm_clock_mhz = section.value("sm_clock_mhz", g.sm_clock_mhz);
        g.serial = section.value("serial", g.serial);
        g.watchdog_ms = section.value("watchdog_ms", g.watchdog_ms);
        g.fiber_stack_bytes = section.value("fiber_stack_bytes", g.fiber_stack_bytes);
        g.idle_sleep_max_us = section.value("idle_sleep_max_us", g.idle_sleep_max_us);
        g.idle_park_max_ms = section.value("idle_park_max_ms", g.idle_park_max_ms);
        g.idle_watch_interval_us =
            section.value("idle_watch_interval_us", g.idle_watch_interval_us);
    }
    return g;
}

}  // namespace

// Replaces the description at once. It leaves `loaded` as it is, so a first gpu() call that comes
// later still reads the machine.
void apply_machine_gpu(const nlohmann::json& section) {
    Common& c = common();
    std::lock_guard lock(c.load_mutex);
    publish_description(c, description_from(section));
}

// Loads on first use and then costs two atomic loads. The reference stays valid for good, but the
// next call may return a newer version: take it once when several fields must fit together.
const GpuDescription& gpu() {
    Common& c = common();
    if (!c.loaded.load(std::memory_order_acquire)) {
        std::lock_guard lock(c.load_mutex);
        // Checked again under the lock, since another thread may have loaded while this one
        // waited.
        if (!c.loaded.load()) {
            load_machine_description(c);
            c.loaded.store(true, std::memory_order_release);
        }
    }
    return *c.description.load(std::memory_order_acquire);
}

const GpuDescription& gpu_description() { return gpu(); }

void set_gpu_description(const GpuDescription& description) {
    Common& c = common();
    std::lock_guard lock(c.load_mutex);
    publish_description(c, description);
    // Keeps a later gpu() call from replacing this description with the machine's.
    c.loaded.store(true, std::memory_order_release);
}

// Leaves the built-in GPU description in force, not the machine's, because set_gpu_description()
// also marks it as loaded. The last error is per thread: only the calling thread's is cleared.
void reset_for_tests() {
    reset_streams();
    reset_memory();
    clear_failures();
    restore_kernels();
    reset_registry();
    reset_device_state();
    reset_nvml();
    reset_executor_mode();
    common().sticky.store(0);
    set_gpu_description(GpuDescription{});
    t_last_error = cudaSuccess;
}

namespace {

// Compares in blocks of up to 4096 bytes and stops at the first difference. Zero bytes count as
// all zero.
bool all_zero(const unsigned char* p, std::size_t bytes) {
    static const unsigned char zeros[4096] = {};
    for (std::size_t at = 0; at < bytes; at += sizeof(zeros)) {
        std::size_t n = std::min(sizeof(zeros), bytes - at);
        if (std::memcmp(p + at, zeros, n) != 0) return false;
    }
    return true;
}

// Zeroes a variable without committing the pages of a large pool that were never touched:
// whole pages go back to the kernel and read as zeros again.
void zero_variable(void* address, std::size_t bytes) {
    auto* p = static_cast<unsigned char*>(address);
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto start = reinterpret_cast<std::uintptr_t>(p);
    // Splits the range into head, whole pages and tail. With 4096-byte pages, start 0x1100 and
    // 0x5000 bytes, `first` is 0x2000 and `last` 0x6000: a head of 0xF00 bytes, four pages and a
    // tail of 0x100.
    std::uintptr_t first = (start + page - 1) & ~(page - 1);
    std::uintptr_t last = (start + bytes) & ~(page - 1);
    // Small variables are simply written. The second test guards the subtractions below.
    if (bytes < 4 * page || last <= first) {
        std::memset(p, 0, bytes);
        return;
    }
    std::memset(p, 0, first - start);
    // If the kernel refuses, the pages are written after all; the result is the same, only the
    // memory is committed.
    if (madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0)
        std::memset(reinterpret_cast<void*>(first), 0, last - first);
    std::memset(reinterpret_cast<void*>(last), 0, start + bytes - last);
}

}  // namespace

// Puts variables back to their contents at registration and kernels to their default settings. The
// entries stay, so found pointers remain valid.
void reset_registry() {
    std::lock_guard lock(registry().mutex);
    for (auto& [address, v] : registry().variables) {
        // No image was kept for a variable that was all zero when registered.
        if (v.initial_image.empty())
            zero_variable(v.address, v.bytes);
        else
            std::memcpy(v.address, v.initial_image.data(), v.bytes);
    }
    for (auto& [fn, info] : registry().kernels) {
        // A fresh object supplies the values, so the defaults are written down only in KernelInfo.
        const KernelInfo defaults;
        info->max_dynamic_shared = defaults.max_dynamic_shared;
        info->carveout = defaults.carveout;
        // Learnt from launches: a fresh process has not run the kernel yet.
        info->static_shared_seen = 0;
        info->replacement = nullptr;
    }
}

// For callers of the two kernel look-ups below, which do not lock by themselves.
std::mutex& registry_mutex() { return registry().mutex; }

// The caller holds registry_mutex(). Locking here would block replace_kernel() and others that
// already hold it, as the mutex is not recursive.
KernelInfo* find_kernel(const void* function) {
    auto& kernels = registry().kernels;
    auto it = kernels.find(function);
    return it == kernels.end() ? nullptr : it->second.get();
}

// The same locking rule. Of several kernels with one name, the one with the lowest function
// address is found.
KernelInfo* find_kernel_by_name(const std::string& name) {
    for (auto& [fn, info] : registry().kernels)
        if (info->name == name) return info.get();
    return nullptr;
}

// Matches only the start address of a variable; find_variable_range() also accepts addresses
// inside.
const VariableInfo* find_variable(const void* symbol) {
    std::lock_guard lock(registry().mutex);
    auto& vars = registry().variables;
    auto it = vars.find(static_cast<const char*>(symbol));
    return it == vars.end() ? nullptr : &it->second;
}

const VariableInfo* find_variable_range(const void* p, std::size_t bytes) {
    std::lock_guard lock(registry().mutex);
    auto& vars = registry().variables;
    const char* c = static_cast<const char*>(p);
    // The first variable beyond `p`; the one before it is the only candidate. With variables at
    // 0x1000 (0x100 bytes) and 0x2000, a range of 16 bytes at 0x1080 steps back to 0x1000 and
    // fits, as 0x1090 <= 0x1100.
    auto it = vars.upper_bound(c);
    if (it == vars.begin()) return nullptr;
    --it;
    const char* start = static_cast<const char*>(it->second.address);
    // The whole range must lie inside one variable; one that runs over its end is not found.
    if (c >= start && c + bytes <= start + it->second.bytes) return &it->second;
    return nullptr;
}

// Returns false and changes nothing if either name is unknown or the parameters differ. Lasts
// until restore_kernels() or reset_registry().
bool replace_kernel(const std::string& name, const std::string& replacement) {
    std::lock_guard lock(registry().mutex);
    KernelInfo* original = find_kernel_by_name(name);
    KernelInfo* double_kernel = find_kernel_by_name(replacement);
    if (original == nullptr || double_kernel == nullptr) return false;
    // Compares number, order and size, not type: an int and a float parameter count as equal.
    if (original->param_sizes != double_kernel->param_sizes) return false;
    original->replacement = double_kernel;
    return true;
}

void restore_kernels() {
    std::lock_guard lock(registry().mutex);
    for (auto& [fn, info] : registry().kernels) info->replacement = nullptr;
}

// Returns a copy in address order, made under the lock.
std::vector<SymbolInfo> device_symbols() {
    std::lock_guard lock(registry().mutex);
    std::vector<SymbolInfo> out;
    for (auto& [address, v] : registry().variables)
        out.push_back(SymbolInfo{v.name, v.address, v.bytes, v.constant});
    return out;
}

bool find_symbol(const std::string& name, SymbolInfo* out) {
    std::lock_guard lock(registry().mutex);
    for (auto& [address, v] : registry().variables) {
        if (v.name == name) {
            // A null `out` turns the call into a plain test for existence.
            if (out != nullptr) *out = SymbolInfo{v.name, v.address, v.bytes, v.constant};
            return true;
        }
    }
    return false;
}

}  // namespace lumra::sim::cuda

namespace simt::cpu {

void register_kernel(const char* name, const void* function, KernelThunk thunk,
                     const std::size_t* param_sizes, std::size_t param_count,
                     unsigned int max_threads) {
    using namespace lumra::sim::cuda;
    auto info = std::make_unique<KernelInfo>();
    info->name = name;
    info->function = function;
    info->thunk = thunk;
    info->param_sizes.assign(param_sizes, param_sizes + param_count);
    info->max_threads = max_threads;
    std::lock_guard lock(registry().mutex);
    // Registering the same function again destroys the earlier KernelInfo, and with it the
    // pointers found before.
    registry().kernels[function] = std::move(info);
}

void register_variable(const char* name, const void* address, std::size_t bytes,
                       bool constant_memory) {
    using namespace lumra::sim::cuda;
    VariableInfo info{name, const_cast<void*>(address), bytes, constant_memory, {}};
    // Registration runs right after the variable's initialiser, before any code used it.
    const auto* bytes_at = static_cast<const unsigned char*>(address);
    // The image is what reset_registry() copies back. All-zero variables go without one, which
    // spares a second copy of large pools.
    if (!all_zero(bytes_at, bytes)) info.initial_image.assign(bytes_at, bytes_at + bytes);
    std::lock_guard lock(registry().mutex);
    registry().variables[static_cast<const char*>(address)] = std::move(info);
}

}  // namespace simt::cpu

extern "C" {

// A sticky error is returned again and again and leaves the thread's own error in place; otherwise
// the error is handed over once and cleared. It does not go through enter(), so that asking for an
// error cannot record a new one.
cudaError_t cudaGetLastError(void) {
    using namespace lumra::sim::cuda;
    cudaError_t sticky = sticky_error();
    if (sticky != cudaSuccess) return sticky;
    cudaError_t e = t_last_error;
    t_last_error = cudaSuccess;
    return e;
}

// Like cudaGetLastError(), but the error stays for the next call.
cudaError_t cudaPeekAtLastError(void) {
    using namespace lumra::sim::cuda;
    cudaError_t sticky = sticky_error();
    if (sticky != cudaSuccess) return sticky;
    return t_last_error;
}

}  // extern "C"
