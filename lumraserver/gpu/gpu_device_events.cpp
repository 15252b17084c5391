// GPUDevice: the consistency-check event list the kernels fill, and the SM clock. The copies
// go through a stream of their own, because the persistent kernels occupy the others.
#include <cstring>

#include <cuda_runtime_api.h>
#include <nvml.h>

#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace {

// Upper bound for counts in both directions. It must not exceed the 8192 entries of event_buffer_,
// because fetch copies up to this many entries into it.
constexpr uint32_t kEventCapacity = lumra::kCcEventCapacity;

}  // namespace

// Works in two round trips: the count is read first, then exactly that many entries. The outputs
// are zeroed up front and filled only after the last wait, so every failure leaves count 0 and a
// null list.
int GPUDevice::fetch_event_list(uint32_t* count, const uint64_t** events) {
    auto log = lumra::log();
    *count = 0;
    *events = nullptr;
    if (int rc = set_current(); rc != 0) {
        log->error("{} Failed to select device", "fetch_event_list");
        return rc;
    }
    cudaStream_t stream = nullptr;
    if (cudaError_t e = cudaStreamCreate(&stream); e != cudaSuccess) {
        log->error("{} Failed to create copy stream, {}", "fetch_event_list",
                   cudaGetErrorString(e));
        return -lumra::kEIO;
    }
    // Waits before destroying, because cudaStreamDestroy may return with work still pending, and a
    // late copy would write into the local pending or the shared buffer.
    auto finish = [&](int rc) {
        cudaStreamSynchronize(stream);
        cudaStreamDestroy(stream);
        return rc;
    };

    uint32_t pending = 0;
    cudaError_t e = cudaMemcpyAsync(&pending, cc_event_nr_addr_, sizeof pending,
                                    cudaMemcpyDeviceToHost, stream);
    // The copy is asynchronous, so pending holds no usable value before this wait.
    if (e == cudaSuccess) e = cudaStreamSynchronize(stream);
    if (e != cudaSuccess) {
        log->error("Unable to copy cc_event_nr from device, {}", cudaGetErrorString(e));
        return finish(-lumra::kEIO);
    }
    // An empty list counts as a failure too, and is the one failure that returns without logging.
    if (pending == 0) return finish(-lumra::kEIO);
    // Must come before the second copy, whose size is taken from this number.
    if (pending > kEventCapacity) {
        log->error("Reported invalid event number: {}", pending);
        return finish(-lumra::kEIO);
    }
    e = cudaMemcpyAsync(event_buffer_.data(), cc_event_list_addr_, pending * sizeof(uint64_t),
                        cudaMemcpyDeviceToHost, stream);
    if (e != cudaSuccess) {
        log->error("Unable to copy cc_event_list from device, {}", cudaGetErrorString(e));
        return finish(-lumra::kEIO);
    }
    if (e = cudaStreamSynchronize(stream); e != cudaSuccess) {
        log->error("Failed to synchronize stream after fetch event list, {}",
                   cudaGetErrorString(e));
        return finish(-lumra::kEIO);
    }
    *count = pending;
    *events = event_buffer_.data();
    return finish(0);
}

// Zeroes the entries first and the count last. Both copies use one stream, which runs them in
// order, so the count drops to 0 only after the entries are cleared.
int GPUDevice::clear_event_list(uint32_t count) {
    auto log = lumra::log();
    if (count > kEventCapacity) {
        log->error("Invalid event number: {}", count);
        return -lumra::kEINVAL;
    }
    if (int rc = set_current(); rc != 0) {
        log->error("{} Failed to select device", "clear_event_list");
        return rc;
    }
    cudaStream_t stream = nullptr;
    if (cudaError_t e = cudaStreamCreate(&stream); e != cudaSuccess) {
        log->error("{} Failed to create copy stream, {}", "clear_event_list",
                   cudaGetErrorString(e));
        return -lumra::kEIO;
    }
    int rc = 0;
    // The host buffer doubles as the source of zeros, so a list returned by an earlier fetch reads
    // as zeros from here on.
    std::memset(event_buffer_.data(), 0, event_buffer_.size() * sizeof(uint64_t));
    static const uint32_t zero = 0;
    // Only the first count entries are cleared: a count of 3 writes 24 bytes. With 0 the entries
    // are left alone and just the number is reset.
    if (count > 0) {
        if (cudaError_t e =
                cudaMemcpyAsync(cc_event_list_addr_, event_buffer_.data(), count * sizeof(uint64_t),
                                cudaMemcpyHostToDevice, stream);
            e != cudaSuccess) {
            log->error("Unable to zero out cc_event_list, {}", cudaGetErrorString(e));
            rc = -lumra::kEIO;
        }
    }
    if (rc == 0) {
        if (cudaError_t e = cudaMemcpyAsync(cc_event_nr_addr_, &zero, sizeof zero,
                                            cudaMemcpyHostToDevice, stream);
            e != cudaSuccess) {
            log->error("Unable to zero out cc_event_nr, {}", cudaGetErrorString(e));
            rc = -lumra::kEIO;
        }
    }
    // Runs after a failed copy as well, so nothing is still reading the buffer when the stream
    // goes away.
    if (cudaError_t e = cudaStreamSynchronize(stream); e != cudaSuccess) {
        log->error("Failed to synchronize stream after clear event list, {}",
                   cudaGetErrorString(e));
        rc = -lumra::kEIO;
    }
    cudaStreamDestroy(stream);
    return rc;
}

uint32_t GPUDevice::sm_clock_mhz() {
    nvmlDevice_t device = nullptr;
    // The handle is looked up by UUID on each call, so the result does not depend on CUDA and NVML
    // numbering the GPUs alike.
    if (nvmlReturn_t r = nvmlDeviceGetHandleByUUID(nvml_identifier_.c_str(), &device);
        r != NVML_SUCCESS) {
        lumra::log()->error("Failed to get NVML Device {}", nvmlErrorString(r));
        return 0;
    }
    unsigned int mhz = 0;
    if (nvmlReturn_t r = nvmlDeviceGetClockInfo(device, NVML_CLOCK_SM, &mhz); r != NVML_SUCCESS) {
        lumra::log()->error("Failed to get GPU clock {}", nvmlErrorString(r));
        return 0;
    }
    return mhz;
}
