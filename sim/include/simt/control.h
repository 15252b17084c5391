// Control of the simulated GPU for tests and for the other parts of the stand-in: the GPU
// description, failure on demand, executor modes, kernel doubles, host memory that device
// code sees under another address, and wake-ups of sleeping blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumra::sim::cuda {

// The simulated GPU. The defaults are the embedded machine's GPU.
struct GpuDescription {
    int count = 1;  // CUDA devices; 0 = no GPU
    std::string name = "LUMRA-SIM GPU";
    std::uint8_t uuid[16] = {0x5c, 0x3a, 0x9f, 0x10, 0x2b, 0x7e, 0x4d, 0x41,
                             0x9e, 0x6a, 0x0f, 0x1d, 0x2c, 0x3b, 0x4a, 0x59};
    int major = 8;
    int minor = 6;
    int multiprocessors = 10;
    std::uint64_t memory_bytes = 8ull << 30;
    std::size_t shared_per_block = 0xC000;
    std::size_t shared_per_block_optin = 0x18C00;
    int pci_domain = 0;
    int pci_bus = 0x65;
    int pci_device = 0;
    unsigned int pci_device_id = 0x10DE0000u;  // NVML's combined device/vendor id
    std::string serial = "1650000000001";
    unsigned int sm_clock_mhz = 1695;
    unsigned int graphics_clock_mhz = 1695;
    unsigned int memory_clock_mhz = 9501;
    unsigned int temperature_c = 41;
    int driver_version = 13000;
    bool p2p_tokens = false;  // the BAR1 probe's pointer attribute answers
    int host_native_atomics = 0;

    // Executor settings.
    std::size_t fiber_stack_bytes = 0;  // 0 = the executor's default
    // A fiber whose block thread spends this much CPU time in it without a primitive fails
    // its launch (several times as much in the sanitizer and unoptimised builds).
    unsigned int watchdog_ms = 1000;
    unsigned int deadlock_report_ms = 2000;
    bool deadlock_is_error = true;  // a deadlocked block fails its launch
    bool poison_shared = false;     // 0xA5 instead of zeros in fresh shared memory
    // A block whose threads all only poll sleeps between passes, backing off from 2 us to
    // this limit; a longer limit trades wake-up latency for idle CPU time.
    unsigned int idle_sleep_max_us = 1000;
    // A thread that polls only words it loads through simt::ld_* is parked instead: it is not
    // resumed while those words hold the values it saw, for at most this long (host or sim
    // time), and a block whose threads are all parked sleeps while a monitor compares the
    // words, soon after the block fell asleep and then every idle_watch_interval_us (four
    // times as long once the block has made no progress for 200 ms; notify_device() wakes
    // it at once either way).
    unsigned int idle_park_max_ms = 500;
    unsigned int idle_watch_interval_us = 400;
};

// The description is read from the simulated machine's "gpu" section at first use when the
// process names its machine (LUMRA_SIM_ROOT), and again after the state directory changes.
// apply_machine_gpu() takes such a section directly (keys: present, name,
// compute_capability "8.6", multiprocessors, memory_bytes, shared_mem_per_block,
// shared_mem_per_block_optin, bdf "0000:65:00.0", uuid, p2p_token, and optionally
// driver_version, sm_clock_mhz, serial, watchdog_ms, fiber_stack_bytes).
void apply_machine_gpu(const nlohmann::json& section);
// Replaces the description; only while no stream has work (tests set it up front).
void set_gpu_description(const GpuDescription& description);
const GpuDescription& gpu_description();

// Returns the simulated GPU to its state at process start: no allocations, no streams, no
// registrations, no sticky error, no failure rules, the default description. The host-range
// resolver stays (its owner removes it). Only while no kernel runs.
void reset_for_tests();

// Failure on demand: the next `count` calls of the named entry point ("cudaMalloc",
// "cuDevicePrimaryCtxRetain", "nvmlDeviceGetClockInfo") fail with `code`, after `skip`
// calls that succeed. These are rules of the machine's fault engine (points cuda.<call>,
// cu.<call>, nvml.<call>), listed and counted with every other rule.
void fail_call(const std::string& function, int code, int count = 1, int skip = 0);
void clear_failures();
// How many times a failure rule fired for that entry point.
int failures_fired(const std::string& function);

// The executor's modes. Threads: one OS thread per block. Deterministic: every block of
// every grid on one OS thread with a seeded order of fibers, for reproducible interleavings.
enum class ExecutorMode { Threads, Deterministic };
void set_executor_mode(ExecutorMode mode, std::uint64_t seed = 1);

// Test doubles: launches of kernel `name` run kernel `replacement` (registered, same
// parameter list) instead, until restored.
bool replace_kernel(const std::string& name, const std::string& replacement);
void restore_kernels();

// Host memory that the GPU sees under a second address (the simulated physical memory).
// A resolver answers for host ranges it owns: the memfd and offset that back them, and
// whether the range is a device register window (which must be registered as I/O memory).
struct HostRange {
    bool owned = false;
    int fd = -1;
    std::uint64_t fd_offset = 0;
    bool io_memory = false;
    // Where the device models see the range's first byte (they work on one view of the
    // memory, the host's registration is another and the device's a third). Under
    // ThreadSanitizer the device's acquires and releases on the range are repeated there,
    // so that the order a device thread makes between two models (a completion taken, then
    // a doorbell rung) is seen on the models' side too. Null: no model behind the range.
    const void* model_view = nullptr;
    // Called after device code stored a doorbell (simt::mmio_store32) at `offset` bytes into
    // the registered range, so that the device model behind it wakes at once.
    std::function<void(std::size_t offset)> on_device_store;
};
using HostRangeResolver = std::function<HostRange(const void* host, std::size_t bytes)>;
void set_host_range_resolver(HostRangeResolver resolver);

// Wakes blocks that sleep because all their threads only poll (a device model wrote
// memory the kernels poll): threads that poll through plain loads run again, parked ones
// whose loaded words changed too. Cheap while nothing sleeps.
void notify_device();
// Blocks asleep now (the deterministic scheduler's thread counts as one while it sleeps).
std::size_t sleeping_blocks();
// Grids whose launch has not ended yet, aborted ones on their way out included.
std::size_t running_grids();

// How the idle blocks slept since process start and what ended each sleep, for the
// benchmarks to print beside their figures: a block that waits on a change nobody announced
// shows as woken by the monitor's look or its park time-out.
struct IdleWakeStats {
    std::uint64_t sleeps = 0;       // sleeps begun
    std::uint64_t deep_sleeps = 0;  // of those, on watched words (all threads parked)
    // Ended before the wait began: a notification or a change came while the block lay down.
    std::uint64_t not_slept = 0;
    std::uint64_t by_notify = 0;          // an announced store (notify_device)
    std::uint64_t by_block_store = 0;     // another block's plain store, looked at after its pass
    std::uint64_t by_monitor_change = 0;  // a changed word the monitor found: not announced
    std::uint64_t by_monitor_due = 0;     // the monitor at the block's park time-out
    std::uint64_t by_abort = 0;           // a launch's failure
    std::uint64_t deep_timed_out = 0;     // the park time-out of a deep sleep
    std::uint64_t shallow_timed_out = 0;  // the backoff of a block whose threads poll unwatched
    // Host time asleep before the wake-ups that came from the monitor or a deep time-out.
    std::uint64_t late_ns = 0;
    // Changes found while a block watched its words on its core before it would sleep.
    std::uint64_t spun_to_change = 0;
};
IdleWakeStats idle_wake_stats();

// Registered device symbols, for diagnostics and tests.
struct SymbolInfo {
    std::string name;
    void* address = nullptr;
    std::size_t bytes = 0;
    bool constant = false;
};
std::vector<SymbolInfo> device_symbols();
bool find_symbol(const std::string& name, SymbolInfo* out);

// Primary-context retain count of a device (leak checks of failure paths).
int primary_context_retains(int device);

// Lines the simulated GPU reported (launch failures, deadlocks, watchdog, default-stream
// waits), oldest first.
std::vector<std::string> trace_lines();
void clear_trace();

}  // namespace lumra::sim::cuda
