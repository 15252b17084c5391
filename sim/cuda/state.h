// State of the simulated GPU shared by the runtime, driver and NVML entry points and the
// executor. Internal to sim/cuda.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <simt/control.h>
#include <simt/device.h>

namespace lumra::sim::cuda {

// ---- trace ------------------------------------------------------------------------------
void trace(const std::string& line);

// ---- failure on demand ------------------------------------------------------------------
// Returns the injected code for this call of `function`, or 0.
int injected_failure(const char* function);

// ---- errors -----------------------------------------------------------------------------
// Every runtime entry point starts with enter(): a sticky context error or an injected
// failure ends the call at once.
cudaError_t enter(const char* function);
cudaError_t fail(cudaError_t error);  // records the calling thread's last error
inline cudaError_t ok() { return cudaSuccess; }
cudaError_t sticky_error();
void set_sticky_error(cudaError_t error);

// ---- description ------------------------------------------------------------------------
const GpuDescription& gpu();

// ---- registry of kernels and device variables -------------------------------------------
struct KernelInfo {
    std::string name;
    const void* function = nullptr;
    simt::cpu::KernelThunk thunk = nullptr;
    std::vector<std::size_t> param_sizes;
    unsigned int max_threads = 1024;
    // Guarded by registry_mutex().
    int max_dynamic_shared = 48 * 1024;
    int carveout = -1;
    std::size_t static_shared_seen = 0;
    const KernelInfo* replacement = nullptr;
};

struct VariableInfo {
    std::string name;
    void* address = nullptr;
    std::size_t bytes = 0;
    bool constant = false;
    // The bytes the variable held at registration, so that a reset restores them; empty
    // when they were all zero (the large pools, which must stay lazily committed).
    std::vector<unsigned char> initial_image;
};

std::mutex& registry_mutex();
KernelInfo* find_kernel(const void* function);  // caller holds registry_mutex()
KernelInfo* find_kernel_by_name(const std::string& name);
// The variable that holds [p, p + bytes), or null.
const VariableInfo* find_variable_range(const void* p, std::size_t bytes);
const VariableInfo* find_variable(const void* symbol);

// ---- memory -----------------------------------------------------------------------------
// True when [p, p + bytes) is memory device code may address: a device allocation, a
// registered host range under its device address, or a device variable.
bool is_device_range(const void* p, std::size_t bytes);
// The same test for the executor's check of device accesses: `bounds` gets the whole
// allocation, variable or registered device view that holds the range, which stays valid
// while device_range_generation() does not change.
struct DeviceRange {
    const char* begin = nullptr;
    const char* end = nullptr;
};
bool find_device_range(const void* p, std::size_t bytes, DeviceRange* bounds);
// Moves whenever device memory goes away, so that ranges the executor remembered as valid
// are looked up again.
inline std::uint64_t device_range_generation() {
    return simt::cpu::range_generation.load(std::memory_order_acquire);
}
// The registered host range whose device view holds `p`: [begin, end) of that view and the
// distance from it to the device models' view of the same bytes (0: no model behind it).
// False when no registration holds p.
struct ModelView {
    const char* begin = nullptr;
    const char* end = nullptr;
    std::ptrdiff_t shift = 0;
};
bool find_model_view(const void* p, ModelView* out);
void reset_memory();
// Device code stored a doorbell at `p` (a device address): runs the hook of the registered
// range that holds it, if any.
void device_io_store(const void* p);

void reset_device_state();
// Device variables back to the bytes they held at process start; kernel attributes back
// to their defaults.
void reset_registry();
void reset_nvml();
void reset_executor_mode();

// ---- streams ----------------------------------------------------------------------------
// Queues `work` on a stream (0 and cudaStreamLegacy: the legacy default stream) in stream
// order; with `wait` the caller blocks until it ran and gets its result.
using StreamWork = std::function<cudaError_t()>;
cudaError_t submit(cudaStream_t stream, const char* what, bool is_kernel, StreamWork work,
                   bool wait);
bool valid_stream(cudaStream_t stream);
void reset_streams();
// Blocks that sleep because every thread only polls wake up early.
void wake_sleepers();

// ---- launch -----------------------------------------------------------------------------
struct LaunchRequest {
    const KernelInfo* kernel = nullptr;  // what runs (a replacement when one is set)
    std::string name;                    // the kernel the host launched
    dim3 grid;
    dim3 block;
    std::size_t dynamic_shared = 0;
    std::vector<std::vector<unsigned char>> arguments;
};
// Runs the grid to its end on behalf of a stream; returns the error that ended it.
cudaError_t run_grid(const LaunchRequest& request);
// Returns once no grid runs (the stream of one may have been destroyed meanwhile). Only for a
// failed context, whose grids all end at their next primitive.
void wait_until_no_grid_runs();

}  // namespace lumra::sim::cuda
