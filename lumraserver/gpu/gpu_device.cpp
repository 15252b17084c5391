// GPUDevice: selection and checks of the GPU, its primary context, and the mapping registry.
#include "lumraserver/gpu/gpu_device.h"

#include <atomic>
#include <cstdio>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <nvml.h>

#include "lumraserver/gpu/bar1_platform.h"
#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/gpu/gpu_log.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/logger.h"

namespace {

// Process-wide and 0 until GPUDevice::create() has read the device's properties; the latest
// create() to get that far wins.
std::atomic<int> g_multiprocessor_count{0};

// Makes the check and the initialisation in ensure_nvml() one step, so two threads cannot both
// find NVML uninitialised and each add an initialisation reference.
std::mutex g_nvml_mutex;

// NVML is initialised once per process; a library that reports itself uninitialised (never
// initialised, or shut down by someone else) is initialised again.
void ensure_nvml() {
    std::lock_guard lock(g_nvml_mutex);
    unsigned int count = 0;
    // The count is only a cheap question to learn the library's state. A failed initialisation is
    // not reported here; it surfaces in create() when the device handle cannot be looked up.
    if (nvmlDeviceGetCount_v2(&count) == NVML_ERROR_UNINITIALIZED) nvmlInit_v2();
}

constexpr uint64_t kMinStackBytes = 4096;
// 0xBFFF is 49151 and the comparison is "at or below fails", so 49152 bytes (48 KiB) is the
// smallest accepted limit.
constexpr int kMinSharedBytes = 0xBFFF;  // both limits must lie above this
// CUDA encodes versions as 1000 * major + 10 * minor, so this refuses 11030 (11.3) and lets 11040
// (11.4) through.
constexpr int kBar1BuggyDriverVersion = 11039;

// Checks that a driver newer than the page-release bug exposes GPU memory to peers, the
// precondition of BAR1 windows.
bool probe_bar1() {
    int version = 0;
    if (cudaError_t e = cudaDriverGetVersion(&version); e != cudaSuccess) {
        lumra::log()->error("Failed to get driver version: {}", static_cast<int>(e));
        return false;
    }
    if (version <= kBar1BuggyDriverVersion) {
        lumra::log()->info("Driver have page release bug: {}", version);
        return false;
    }
    // The attribute can only be asked of a real device pointer, hence a small throwaway
    // allocation. The tokens themselves are discarded; only whether the query succeeds counts.
    void* probe = nullptr;
    if (cudaError_t e = cudaMalloc(&probe, 1024); e != cudaSuccess) {
        lumra::log()->error("Failed to allocate device memory: {}", static_cast<int>(e));
        return false;
    }
    CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
    const CUresult r = cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS,
                                             reinterpret_cast<CUdeviceptr>(probe));
    // Freed before the result is judged, so neither outcome leaks the probe.
    cudaFree(probe);
    return r == CUDA_SUCCESS;
}

}  // namespace

int gpu_multiprocessor_count() { return g_multiprocessor_count.load(std::memory_order_acquire); }

// Formats 16 bytes as lower-case hex in groups of 8-4-4-4-12 digits, the form NVML looks devices
// up by. Bytes 00 to 0f in order give "GPU-00010203-0405-0607-0809-0a0b0c0d0e0f". The parameter is
// really a pointer, so the caller must guarantee 16 readable bytes.
std::string nvml_identifier_text(const unsigned char uuid[16]) {
    std::string text = "GPU-";
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02x", uuid[i]);
        text += hex;
    }
    return text;
}

// All parts are hexadecimal with leading zeros and the function number is fixed at 0: domain 0,
// bus 59, device 0 gives "0000:3b:00.0". Even three full 32-bit values need only 29 bytes with the
// terminator, so the buffer cannot truncate.
std::string gpu_pci_text(uint32_t domain, uint32_t bus, uint32_t device) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4x:%.2x:%.2x.0", domain, bus, device);
    return text;
}

// Accepts 7.5 and later 7.x, every 8.x and every 12.x; 7.0 and 9.0, for example, are refused.
bool compute_capability_supported(int major, int minor) {
    return (major == 7 && minor >= 5) || major == 8 || major == 12;
}

// Returns null on any failure except missing BAR1 support, which only turns that feature off. The
// device becomes the calling thread's current one along the way, and the runtime calls further
// down rely on that.
std::shared_ptr<GPUDevice> GPUDevice::create(std::shared_ptr<LumraHandle> kernel,
                                             int device_index) {
    auto log = lumra::log();
    if (cudaSetDevice(device_index) != cudaSuccess) {
        log->error("Failed to set current CUDA device");
        return nullptr;
    }
    // Flags apply to the current device, so the device has to be selected first.
    if (cudaError_t e = cudaSetDeviceFlags(cudaDeviceMapHost); e != cudaSuccess) {
        log->error("Failed to set device flag: {}", static_cast<int>(e));
        return nullptr;
    }
    if (cudaSetDevice(device_index) != cudaSuccess) {
        log->error("Failed to set current CUDA device");
        return nullptr;
    }
    CUdevice cu_device = 0;
    if (cuDeviceGet(&cu_device, device_index) != CUDA_SUCCESS) {
        log->error("Failed to get CUdevice");
        return nullptr;
    }
    CUcontext context = nullptr;
    // Takes a reference on the context the runtime API also uses, keeping it alive as long as the
    // object; the destructor gives it back.
    if (cuDevicePrimaryCtxRetain(&context, cu_device) != CUDA_SUCCESS) {
        log->error("Failed to retain primary context");
        return nullptr;
    }
    // From here on every failure gives the context back.
    auto fail = [&]() -> std::shared_ptr<GPUDevice> {
        cuDevicePrimaryCtxRelease(cu_device);
        return nullptr;
    };

    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, device_index) != cudaSuccess) {
        log->error("Failed to get CUDA device properties");
        return fail();
    }
    const std::string pci_text =
        gpu_pci_text(static_cast<uint32_t>(prop.pciDomainID), static_cast<uint32_t>(prop.pciBusID),
                     static_cast<uint32_t>(prop.pciDeviceID));

    ensure_nvml();
    const std::string identifier =
        nvml_identifier_text(reinterpret_cast<const unsigned char*>(prop.uuid.bytes));
    nvmlDevice_t nvml_device = nullptr;
    // CUDA and NVML may number the same GPUs differently, so the device is matched by UUID rather
    // than by index.
    if (nvmlDeviceGetHandleByUUID(identifier.c_str(), &nvml_device) != NVML_SUCCESS) {
        log->error("Failed to get NVML Device");
        return fail();
    }

    bool bar1 = probe_bar1();
    log->info("GPU BAR1 support: {}", bar1);
    uint64_t bar1_base = 0, bar1_size = 0;
    // Setup is attempted only after a successful probe. When either step fails, base and size are
    // 0, so an unsupported BAR1 never comes with an address range.
    if (bar1 &&
        lumra_os_bar1_setup(kernel, static_cast<uint32_t>(prop.pciDomainID),
                            static_cast<uint32_t>(prop.pciBusID),
                            static_cast<uint32_t>(prop.pciDeviceID), &bar1_base, &bar1_size) != 0) {
        log->warn("Failed to setup bar1 support, disable bar1 support");
        bar1 = false;
        bar1_base = bar1_size = 0;
    }

    // Stored before the remaining checks, so the count is visible even if create() then returns
    // null.
    g_multiprocessor_count.store(prop.multiProcessorCount, std::memory_order_release);
    if (!compute_capability_supported(prop.major, prop.minor)) {
        log->error("Unsupported compute capability: {}.{}", prop.major, prop.minor);
        return fail();
    }

    size_t stack_bytes = 0;
    if (cudaDeviceGetLimit(&stack_bytes, cudaLimitStackSize) != cudaSuccess) {
        log->error("Unable to get Stack Size");
        return fail();
    }
    // Only ever raises the limit: a stack of 1024 bytes becomes 4096, while a larger one is left
    // as it is.
    if (stack_bytes < kMinStackBytes &&
        cudaDeviceSetLimit(cudaLimitStackSize, kMinStackBytes) != cudaSuccess) {
        log->error("Unable to set Stack Size");
        return fail();
    }

    // These are device addresses of variables defined in the kernels' code; the host keeps them
    // for later copies and must not dereference them.
    void* event_nr_addr = nullptr;
    void* event_list_addr = nullptr;
    if (cudaError_t e = cudaGetSymbolAddress(&event_nr_addr, &cc_event_nr); e != cudaSuccess) {
        log->error("Unable to get symbol address of cc_event_nr, {}", cudaGetErrorString(e));
        return fail();
    }
    if (cudaError_t e = cudaGetSymbolAddress(&event_list_addr, &cc_event_list); e != cudaSuccess) {
        log->error("Unable to get symbol address of cc_event_list, {}", cudaGetErrorString(e));
        return fail();
    }

    int shared_per_block = 0, shared_optin = 0;
    if (cudaDeviceGetAttribute(&shared_per_block, cudaDevAttrMaxSharedMemoryPerBlock,
                               device_index) != cudaSuccess) {
        log->error("Failed to get MaxSharedMemoryPerBlock attribute");
        return fail();
    }
    if (cudaDeviceGetAttribute(&shared_optin, cudaDevAttrMaxSharedMemoryPerBlockOptin,
                               device_index) != cudaSuccess) {
        log->error("Failed to get MaxSharedMemoryPerBlockOptin attribute");
        return fail();
    }
    log->info("MaxSharedMemoryPerBlock={}, MaxSharedMemoryPerBlockOptin={}", shared_per_block,
              shared_optin);
    // Both limits have to pass: 32768 per block is refused even if the opt-in limit is 65536.
    if (shared_per_block <= kMinSharedBytes || shared_optin <= kMinSharedBytes) {
        log->error("Not enough shared memory");
        return fail();
    }

    log->info("GPU PCI Device: {}", pci_text);
    // Built only after the last check that can fail, so the context reference is released exactly
    // once, either by fail() or by the destructor, never by both.
    std::shared_ptr<GPUDevice> gpu(new GPUDevice());
    gpu->pci_domain_ = static_cast<uint32_t>(prop.pciDomainID);
    gpu->pci_bus_ = static_cast<uint32_t>(prop.pciBusID);
    gpu->pci_device_ = static_cast<uint32_t>(prop.pciDeviceID);
    gpu->device_index_ = device_index;
    gpu->bar1_base_ = bar1_base;
    gpu->bar1_size_ = bar1_size;
    gpu->bar1_supported_ = bar1;
    // The BAR1 setup above still needed the handle, so it is moved only now. The object needs it
    // for every later map and unmap.
    gpu->kernel_ = std::move(kernel);
    gpu->nvml_identifier_ = identifier;
    gpu->cc_event_nr_addr_ = event_nr_addr;
    gpu->cc_event_list_addr_ = event_list_addr;
    return gpu;
}

// Queued ranges go first, because unregistering them needs the context that is released below.
// Ranges that were mapped but never queued are not touched here; their users must have released
// them before.
GPUDevice::~GPUDevice() {
    unmap_queued();
    CUdevice cu_device = 0;
    if (cuDeviceGet(&cu_device, device_index_) != CUDA_SUCCESS) {
        lumra::log()->error("Failed to get CUdevice");
        return;
    }
    lumra::log()->debug("GPUDevice releasing primary ctx");
    cuDevicePrimaryCtxRelease(cu_device);
}

// The current device is a per-thread setting in CUDA, so each thread that works with this GPU has
// to call this itself. Returns 0 or a negative error code.
int GPUDevice::set_current() {
    if (cudaError_t e = cudaSetDevice(device_index_); e != cudaSuccess) {
        lumra::log()->error("Failed to set current CUDA device: {}", static_cast<int>(e));
        return -lumra::kEIO;
    }
    return 0;
}

// Maps a physical range for the host and registers it with CUDA, returning an empty mapping on
// failure. Ranges are keyed by their exact start address, and a repeated request gets the existing
// addresses. There is no reference count, so a single unmap ends the mapping for every holder.
DMAMapping GPUDevice::map_host_mem(uint64_t phys_addr, uint64_t length, bool memory) {
    auto log = lumra::log();
    std::lock_guard lock(mapping_mutex_);
    if (auto it = mapped_.find(phys_addr); it != mapped_.end()) {
        // If 4096 bytes are mapped at an address, a request for 8192 there is refused and the
        // existing mapping stays as it was.
        if (it->second.length != length) {
            log->error("GPUDevice: {:p}~{} already mapped with different len {}",
                       gpu_log::ptr(phys_addr), length, it->second.length);
            return {};
        }
        log->debug("GPUDevice: {:p}~{} already mapped", gpu_log::ptr(phys_addr), length);
        // Cancels a pending unmap; otherwise the next unmap_queued() would tear down the addresses
        // being handed out here.
        queued_.erase(phys_addr);
        return {it->second.host_addr, it->second.gpu_addr, phys_addr};
    }

    void* host = lumra_os_map_address(kernel_, phys_addr, length);
    if (host == nullptr) {
        log->error("GPUDevice: failed to mmap {:p}", gpu_log::ptr(phys_addr));
        return {};
    }
    // Portable makes the registration valid in every CUDA context, and mapped gives it a device
    // pointer. Ranges that are not ordinary memory, such as device registers, also need the I/O
    // memory flag.
    const unsigned int flags =
        memory ? cudaHostRegisterPortable | cudaHostRegisterMapped
               : cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory;
    void* device = nullptr;
    bool registered = false;
    // Both steps must succeed. If only the device pointer fails, the registration is undone at
    // once, so the shared failure path below has just the host mapping left to release.
    if (cudaError_t e = cudaHostRegister(host, length, flags); e != cudaSuccess) {
        log->error("Can not register host address: {:p}, rc = {}", host, static_cast<int>(e));
    } else if (cudaError_t e2 = cudaHostGetDevicePointer(&device, host, 0); e2 != cudaSuccess) {
        cudaHostUnregister(host);
        log->error("Failed to get device pointer for: {:p}, rc = {}", host, static_cast<int>(e2));
    } else {
        registered = true;
    }
    if (!registered) {
        cudaGetLastError();  // the failure is handled here; a later check must not see it
        log->error("GPUDevice: failed to register host mem {:p}: phy={:p}, len={}", host,
                   gpu_log::ptr(phys_addr), length);
        lumra_os_unmap_address(kernel_, phys_addr, host, length);
        return {};
    }
    const Range range{reinterpret_cast<uint64_t>(host), reinterpret_cast<uint64_t>(device), length};
    // Recorded only once complete, so the registry holds no half-made mapping.
    mapped_[phys_addr] = range;
    return {range.host_addr, range.gpu_addr, phys_addr};
}

// Only marks the range: it stays mapped, usable and in mapped_ until unmap_queued() runs. Queuing
// it twice overwrites the same entry, so it is released once. The length given here is merely
// logged; the recorded one is used for the release.
void GPUDevice::queue_unmap(uint64_t phys_addr, uint64_t length) {
    std::lock_guard lock(mapping_mutex_);
    auto it = mapped_.find(phys_addr);
    if (it == mapped_.end()) {
        lumra::log()->error("Physical address not mapped");
        return;
    }
    queued_[phys_addr] = it->second;
    lumra::log()->debug("GPUDevice: {:p}~{} queued for unmapping", gpu_log::ptr(phys_addr), length);
}

// Unregisters before unmapping, because CUDA must let go of the pages while the host address is
// still valid. Takes no lock and leaves both maps alone: the callers hold mapping_mutex_ and
// remove the entries.
void GPUDevice::release_range(uint64_t phys_addr, const Range& range, uint64_t length) {
    cudaHostUnregister(reinterpret_cast<void*>(range.host_addr));
    lumra_os_unmap_address(kernel_, phys_addr, reinterpret_cast<void*>(range.host_addr), length);
}

// Unmaps without waiting for the queue, so the GPU must have finished with the range. The caller's
// length is passed on to the driver as given and has to equal the mapped length.
void GPUDevice::unmap_now(uint64_t phys_addr, uint64_t length) {
    std::lock_guard lock(mapping_mutex_);
    auto it = mapped_.find(phys_addr);
    if (it == mapped_.end()) {
        lumra::log()->error("Physical address not mapped");
        return;
    }
    release_range(phys_addr, it->second, length);
    mapped_.erase(it);
    // A range unmapped at once is no longer waiting for the queue either.
    queued_.erase(phys_addr);
}

// Holds the lock for the whole pass, so map_host_mem() either rescues a range before it starts or
// maps it afresh afterwards. Entries are erased from mapped_ inside the loop but from queued_ only
// after it, which keeps the iteration valid.
void GPUDevice::unmap_queued() {
    std::lock_guard lock(mapping_mutex_);
    for (const auto& [phys_addr, range] : queued_) {
        release_range(phys_addr, range, range.length);
        mapped_.erase(phys_addr);
        lumra::log()->debug("GPUDevice: {:p}~{} unmapped", gpu_log::ptr(phys_addr), range.length);
    }
    queued_.clear();
}

// Includes ranges waiting to be unmapped: with three mapped and one of them queued this returns 3,
// and 2 after unmap_queued().
size_t GPUDevice::mapped_count() {
    std::lock_guard lock(mapping_mutex_);
    return mapped_.size();
}

// Queued ranges are always a subset of the mapped ones, since queuing requires a mapping and both
// ways of unmapping clear both maps.
size_t GPUDevice::queued_count() {
    std::lock_guard lock(mapping_mutex_);
    return queued_.size();
}
