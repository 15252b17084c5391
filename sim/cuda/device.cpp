// Device selection, properties, attributes, limits and the driver interface's device and
// primary-context calls.
#include <cstring>

#include "state.h"

namespace lumra::sim::cuda {

namespace {

// Each thread selects its own device and starts with device 0.
thread_local int t_device = 0;

// Flags and stack limit exist once for all devices; only the retain counts are kept per device.
struct DeviceState {
    std::mutex mutex;
    unsigned int flags = 0;         // guarded by mutex
    std::size_t stack_limit = 1024;  // guarded by mutex
    std::map<int, int> retains;     // guarded by mutex
};

// Never destroyed, so a thread that still runs during static destruction finds it intact.
DeviceState& device_state() {
    static DeviceState* s = new DeviceState;
    return *s;
}

// With a count of 0 no ordinal is valid. The first call may load the description, as it goes
// through gpu().
bool valid_device(int device) { return device >= 0 && device < gpu().count; }

// The driver's counterpart of enter(), with the same order of checks. Codes are returned directly
// and t_last_error stays untouched, so driver failures do not show up in cudaGetLastError(). The
// cast passes the sticky code on by number.
CUresult driver_enter(const char* function) {
    cudaError_t sticky = sticky_error();
    if (sticky != cudaSuccess) return static_cast<CUresult>(sticky);
    return static_cast<CUresult>(injected_failure(function));
}

}  // namespace

int primary_context_retains(int device) {
    std::lock_guard lock(device_state().mutex);
    // Looks up without operator[], so that asking does not create an entry.
    auto it = device_state().retains.find(device);
    return it == device_state().retains.end() ? 0 : it->second;
}

void reset_device_state() {
    std::lock_guard lock(device_state().mutex);
    device_state().flags = 0;
    device_state().stack_limit = 1024;
    device_state().retains.clear();
    // Resets the selection of the calling thread only; other threads keep theirs.
    t_device = 0;
}

}  // namespace lumra::sim::cuda

using namespace lumra::sim::cuda;

extern "C" {

// Without a GPU the caller gets both a count of 0 and cudaErrorNoDevice, so the count is written
// before the error is returned. cuDeviceGetCount() reports success in that case.
cudaError_t cudaGetDeviceCount(int* count) {
    if (cudaError_t e = enter("cudaGetDeviceCount")) return e;
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    *count = gpu().count;
    if (gpu().count == 0) return fail(cudaErrorNoDevice);
    return ok();
}

cudaError_t cudaSetDevice(int device) {
    if (cudaError_t e = enter("cudaSetDevice")) return e;
    // Tested before the ordinal: otherwise a machine without a GPU would report an invalid device,
    // as no ordinal is valid there.
    if (gpu().count == 0) return fail(cudaErrorNoDevice);
    if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
    t_device = device;
    return ok();
}

// Does not look at the device count: without a GPU it still succeeds and gives 0 on a thread that
// selected nothing.
cudaError_t cudaGetDevice(int* device) {
    if (cudaError_t e = enter("cudaGetDevice")) return e;
    if (device == nullptr) return fail(cudaErrorInvalidValue);
    *device = t_device;
    return ok();
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
    if (cudaError_t e = enter("cudaSetDeviceFlags")) return e;
    if (gpu().count == 0) return fail(cudaErrorNoDevice);
    // Only the low five bits are accepted: 0x1F passes, 0x20 is refused and the stored flags stay.
    if ((flags & ~0x1Fu) != 0) return fail(cudaErrorInvalidValue);
    std::lock_guard lock(device_state().mutex);
    device_state().flags = flags;
    return ok();
}

// Returns the flags last stored by any thread, or 0 after a reset.
cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
    if (cudaError_t e = enter("cudaGetDeviceFlags")) return e;
    if (flags == nullptr) return fail(cudaErrorInvalidValue);
    std::lock_guard lock(device_state().mutex);
    *flags = device_state().flags;
    return ok();
}

// Fills the structure partly from the description and partly from fixed limits. Many of the values
// are also answered by cudaDeviceGetAttribute(), so a change here must be made there too.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (cudaError_t e = enter("cudaGetDeviceProperties")) return e;
    if (prop == nullptr) return fail(cudaErrorInvalidValue);
    if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
    // One reference for the whole structure: a description replaced meanwhile cannot mix its
    // values into this one.
    const GpuDescription& g = gpu();
    // Fields not set below read as 0. It also ends the name: strncpy() gets one byte less than the
    // array holds and adds no terminator to a name that fills it.
    std::memset(prop, 0, sizeof(*prop));
    std::strncpy(prop->name, g.name.c_str(), sizeof(prop->name) - 1);
    std::memcpy(prop->uuid.bytes, g.uuid, 16);
    prop->totalGlobalMem = g.memory_bytes;
    prop->sharedMemPerBlock = g.shared_per_block;
    prop->sharedMemPerBlockOptin = g.shared_per_block_optin;
    // The opt-in size plus the 1024 bytes reported as reserved on the next line: 65536 gives
    // 66560. The attribute of the same meaning uses the same sum.
    prop->sharedMemPerMultiprocessor = g.shared_per_block_optin + 1024;
    prop->reservedSharedMemPerBlock = 1024;
    prop->regsPerBlock = 65536;
    prop->regsPerMultiprocessor = 65536;
    prop->warpSize = 32;
    prop->memPitch = 2147483647;
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = 1024;
    prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 2147483647;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    prop->totalConstMem = 65536;
    prop->major = g.major;
    prop->minor = g.minor;
    prop->textureAlignment = 512;
    prop->texturePitchAlignment = 32;
    prop->multiProcessorCount = g.multiprocessors;
    prop->canMapHostMemory = 1;
    prop->concurrentKernels = 1;
    prop->pciBusID = g.pci_bus;
    prop->pciDeviceID = g.pci_device;
    prop->pciDomainID = g.pci_domain;
    prop->asyncEngineCount = 2;
    prop->unifiedAddressing = 1;
    prop->memoryBusWidth = 256;
    prop->l2CacheSize = 4 << 20;
    prop->maxThreadsPerMultiProcessor = 1536;
    prop->globalL1CacheSupported = 1;
    prop->localL1CacheSupported = 1;
    prop->managedMemory = 1;
    prop->hostNativeAtomicSupported = g.host_native_atomics;
    prop->computePreemptionSupported = 1;
    prop->cooperativeLaunch = 1;
    prop->maxBlocksPerMultiProcessor = 16;
    return ok();
}

// Answers single values from the same description and limits as cudaGetDeviceProperties(). An
// attribute not listed fails and leaves `*value` as it was.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (cudaError_t e = enter("cudaDeviceGetAttribute")) return e;
    if (value == nullptr) return fail(cudaErrorInvalidValue);
    if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
    const GpuDescription& g = gpu();
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = 1024; break;
        case cudaDevAttrMaxBlockDimX: *value = 1024; break;
        case cudaDevAttrMaxBlockDimY: *value = 1024; break;
        case cudaDevAttrMaxBlockDimZ: *value = 64; break;
        case cudaDevAttrMaxGridDimX: *value = 2147483647; break;
        case cudaDevAttrMaxGridDimY: *value = 65535; break;
        case cudaDevAttrMaxGridDimZ: *value = 65535; break;
        // Attributes are plain ints, so the size is narrowed here, while the property structure
        // takes it as it is.
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(g.shared_per_block); break;
        case cudaDevAttrTotalConstantMemory: *value = 65536; break;
        case cudaDevAttrWarpSize: *value = 32; break;
        case cudaDevAttrMultiProcessorCount: *value = g.multiprocessors; break;
        case cudaDevAttrCanMapHostMemory: *value = 1; break;
        case cudaDevAttrPciBusId: *value = g.pci_bus; break;
        case cudaDevAttrPciDeviceId: *value = g.pci_device; break;
        case cudaDevAttrPciDomainId: *value = g.pci_domain; break;
        case cudaDevAttrComputeCapabilityMajor: *value = g.major; break;
        case cudaDevAttrComputeCapabilityMinor: *value = g.minor; break;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
            *value = static_cast<int>(g.shared_per_block_optin + 1024);
            break;
        case cudaDevAttrHostNativeAtomicSupported: *value = g.host_native_atomics; break;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin:
            *value = static_cast<int>(g.shared_per_block_optin);
            break;
        default: return fail(cudaErrorInvalidValue);
    }
    return ok();
}

// Only the stack size can change; the other two limits are fixed at 1048576 and 8388608 bytes.
cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit) {
    if (cudaError_t e = enter("cudaDeviceGetLimit")) return e;
    if (value == nullptr) return fail(cudaErrorInvalidValue);
    std::lock_guard lock(device_state().mutex);
    switch (limit) {
        case cudaLimitStackSize: *value = device_state().stack_limit; return ok();
        case cudaLimitPrintfFifoSize: *value = 1 << 20; return ok();
        case cudaLimitMallocHeapSize: *value = 8 << 20; return ok();
    }
    // Reached only by values that the switch does not name; it has no default case.
    return fail(cudaErrorUnsupportedLimit);
}

// Limits other than the stack size are accepted and dropped, so reading them back gives the fixed
// value. No range is checked.
cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
    if (cudaError_t e = enter("cudaDeviceSetLimit")) return e;
    // Recorded only: fiber stacks are sized by the executor, never from this limit.
    if (limit != cudaLimitStackSize) return ok();
    std::lock_guard lock(device_state().mutex);
    device_state().stack_limit = value;
    return ok();
}

// Gives the same number as cuDriverGetVersion(), but has its own fault point and records its
// errors for the thread.
cudaError_t cudaDriverGetVersion(int* version) {
    if (cudaError_t e = enter("cudaDriverGetVersion")) return e;
    if (version == nullptr) return fail(cudaErrorInvalidValue);
    *version = gpu().driver_version;
    return ok();
}

// Fixed, unlike the driver version, which follows the description.
cudaError_t cudaRuntimeGetVersion(int* version) {
    if (cudaError_t e = enter("cudaRuntimeGetVersion")) return e;
    if (version == nullptr) return fail(cudaErrorInvalidValue);
    *version = 13000;
    return ok();
}

// Keeps no state: the driver calls below do not check whether it ran. Flags other than 0 are
// refused.
CUresult cuInit(unsigned int flags) {
    if (CUresult r = driver_enter("cuInit")) return r;
    return flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuDriverGetVersion(int* driverVersion) {
    if (CUresult r = driver_enter("cuDriverGetVersion")) return r;
    if (driverVersion == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *driverVersion = gpu().driver_version;
    return CUDA_SUCCESS;
}

// A count of 0 is a success here; the missing device is reported by cuDeviceGet().
CUresult cuDeviceGetCount(int* count) {
    if (CUresult r = driver_enter("cuDeviceGetCount")) return r;
    if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *count = gpu().count;
    return CUDA_SUCCESS;
}

// The handle is the ordinal itself, which is why later calls can test it with valid_device().
CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    if (CUresult r = driver_enter("cuDeviceGet")) return r;
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (gpu().count == 0) return CUDA_ERROR_NO_DEVICE;
    if (!valid_device(ordinal)) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

// Counts one more user of the device's context. A refused call does not count, since all checks
// come before the increment.
CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
    if (CUresult r = driver_enter("cuDevicePrimaryCtxRetain")) return r;
    if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
    std::lock_guard lock(device_state().mutex);
    // A device not seen before starts at 0, so its first retain gives 1.
    int count = ++device_state().retains[dev];
    // A handle per device; device code has no use for it beyond identity.
    *pctx = reinterpret_cast<CUcontext>(static_cast<std::uintptr_t>(0x1000 + dev));
    // Runs with the device mutex held, and trace() takes the trace mutex inside it. Code that
    // holds the trace mutex must therefore not call into this state, or the two could block each
    // other.
    trace("primary context of device " + std::to_string(dev) + " retained, count " +
          std::to_string(count));
    return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
    // Uses the name without the suffix, so one fault rule covers both spellings of the call.
    if (CUresult r = driver_enter("cuDevicePrimaryCtxRelease")) return r;
    if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
    std::lock_guard lock(device_state().mutex);
    // A reference into the map, so the decrement below changes the stored count. A device that was
    // never retained gets an entry of 0, which primary_context_retains() reports like a missing
    // one.
    int& count = device_state().retains[dev];
    // A release without a matching retain fails, which keeps the count from going below 0.
    if (count == 0) return CUDA_ERROR_INVALID_CONTEXT;
    --count;
    trace("primary context of device " + std::to_string(dev) + " released, count " +
          std::to_string(count));
    return CUDA_SUCCESS;
}

// Leaves all checks to the other spelling; a check here as well would count each call twice
// against a fault rule.
CUresult cuDevicePrimaryCtxRelease(CUdevice dev) { return cuDevicePrimaryCtxRelease_v2(dev); }

}  // extern "C"
