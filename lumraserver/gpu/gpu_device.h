// The NVIDIA GPU that runs the data path: selected and checked once at start-up, its primary
// context retained for the life of the service. It maps the kernel driver's physical ranges
// into the service's address space and the GPU's, unmaps them later while kernels may still
// use them, and reads the consistency-check event list that the kernels fill.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumraserver/gpu/dma_mapping.h"
#include "lumraserver/platform/driver_handle.h"

class GPUDevice {
  public:
    // Null when the GPU cannot run the engine (every reason is logged).
    static std::shared_ptr<GPUDevice> create(std::shared_ptr<LumraHandle> kernel, int device_index);
    ~GPUDevice();
    GPUDevice(const GPUDevice&) = delete;
    GPUDevice& operator=(const GPUDevice&) = delete;

    // memory: true for RAM (pools, queue buffers), false for device registers (a drive's
    // doorbell page). Zeros on failure; nothing is left mapped then.
    DMAMapping map_host_mem(uint64_t phys_addr, uint64_t length, bool memory);
    // The range stays usable until unmap_queued(); mapping it again with the same length
    // takes it back out of the queue.
    void queue_unmap(uint64_t phys_addr, uint64_t length);
    void unmap_now(uint64_t phys_addr, uint64_t length);
    // Only while no GPU kernel runs.
    void unmap_queued();

    // 0, or -5 after logging.
    int set_current();

    // Count and entries of the consistency-check event list; the entries stay valid until the
    // next fetch or clear. 0, or a negative code with count 0.
    int fetch_event_list(uint32_t* count, const uint64_t** events);
    int clear_event_list(uint32_t count);

    // 0 on failure.
    uint32_t sm_clock_mhz();

    int device_index() const { return device_index_; }
    uint32_t pci_domain() const { return pci_domain_; }
    uint32_t pci_bus() const { return pci_bus_; }
    uint32_t pci_device() const { return pci_device_; }
    bool bar1_supported() const { return bar1_supported_; }
    uint64_t bar1_base() const { return bar1_base_; }
    uint64_t bar1_size() const { return bar1_size_; }
    const std::string& nvml_identifier() const { return nvml_identifier_; }
    const std::shared_ptr<LumraHandle>& kernel() const { return kernel_; }

    // Ranges mapped now and queued now (tests and diagnostics).
    size_t mapped_count();
    size_t queued_count();

  private:
    struct Range {
        uint64_t host_addr;
        uint64_t gpu_addr;
        uint64_t length;
    };

    GPUDevice() = default;
    // Unregisters from CUDA and asks the driver to unmap; caller holds mapping_mutex_.
    void release_range(uint64_t phys_addr, const Range& range, uint64_t length);

    uint32_t pci_domain_ = 0;
    uint32_t pci_bus_ = 0;
    uint32_t pci_device_ = 0;
    int device_index_ = 0;
    uint64_t bar1_base_ = 0;
    uint64_t bar1_size_ = 0;
    bool bar1_supported_ = false;
    std::shared_ptr<LumraHandle> kernel_;
    std::mutex mapping_mutex_;
    std::map<uint64_t, Range> mapped_;  // guarded by mapping_mutex_
    std::map<uint64_t, Range> queued_;  // guarded by mapping_mutex_
    std::string nvml_identifier_;
    void* cc_event_nr_addr_ = nullptr;
    void* cc_event_list_addr_ = nullptr;
    std::vector<uint64_t> event_buffer_ = std::vector<uint64_t>(8192);
};

// The GPU's multiprocessor count, published by GPUDevice::create for the run loop (0 before).
int gpu_multiprocessor_count();

// "GPU-" and the 16 UUID bytes as lower-case hexadecimal in the 8-4-4-4-12 form.
std::string nvml_identifier_text(const unsigned char uuid[16]);
// "0000:65:00.0": domain, bus, device, function 0.
std::string gpu_pci_text(uint32_t domain, uint32_t bus, uint32_t device);
// Compute capabilities the GPU code is built for: 7.5, 8.x and 12.x.
bool compute_capability_supported(int major, int minor);
