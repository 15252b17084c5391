// The queue buffers, doorbell pages and further areas carved out of GPU memory exposed
// through BAR1, chosen by a 9-bit window-flags word. Exists only with BAR1 support.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/dma_mapping.h"

class GPUDevice;

// The processor brand string (CPUID leaves 0x80000002-0x80000004) up to its first zero byte.
std::string cpu_brand_string();
bool is_amd_dma_cpu(const std::string& brand);
bool is_intel_dma_cpu(const std::string& brand);
// The window-flags word for a processor brand.
uint32_t bar1_window_flags(const std::string& brand);
// 64 KiB BAR1 pages the set bits of a window-flags word need.
uint32_t bar1_window_pages(uint32_t window_flags);
inline constexpr uint32_t kBar1WindowPageLimit = 3425;  // the sum must stay below

class Bar1Windows {
  public:
    // Null when the windows do not fit or the BAR1 memory cannot be had (logged).
    static std::unique_ptr<Bar1Windows> create(std::shared_ptr<GPUDevice> gpu,
                                               uint32_t window_flags);
    // Carves the windows out of pages already allocated (one record per 64 KiB page).
    Bar1Windows(std::shared_ptr<GPUDevice> gpu, uint32_t window_flags, uint64_t gpu_addr,
                std::vector<DMAMapping> pages);
    ~Bar1Windows();
    Bar1Windows(const Bar1Windows&) = delete;
    Bar1Windows& operator=(const Bar1Windows&) = delete;

    // Entries by the index of the preallocated-memory record; zeros where no window is.
    const DMAMapping& entry(int prealloc_index) const;
    // The hand-over record of the preallocated record's layout (physical addresses).
    std::vector<uint64_t> hand_over_record() const;

    uint32_t window_flags() const { return flags_; }
    uint64_t gpu_addr() const { return gpu_addr_; }
    uint64_t page_nr() const { return pages_.size(); }
    std::vector<uint64_t> page_addrs() const;  // BAR1 physical address per page
    uint64_t pdprp_gaddr() const { return pdprp_gaddr_; }
    uint64_t pdp2p_gaddr() const { return pdp2p_gaddr_; }
    bool has_counter_pages() const { return counter_pages_[0].mapped(); }
    const std::array<uint64_t, 3>& counter_page_gaddrs() const { return counter_gaddrs_; }
    uint64_t* counter_page_host(int i) const { return counter_pages_[i].host<uint64_t>(); }

    // Stores the SM clock into the first counter page when forced or when the kernels asked
    // for it (the page's clock-request counter moved).
    void clock_update(bool force);

  private:
    void carve();

    std::shared_ptr<GPUDevice> gpu_;
    uint32_t flags_;
    uint64_t gpu_addr_;
    std::vector<DMAMapping> pages_;
    std::vector<DMAMapping> entries_;  // by prealloc index, kPreallocCount entries
    uint64_t pdprp_gaddr_ = 0;
    uint64_t pdp2p_gaddr_ = 0;
    std::array<DMAMapping, 3> counter_pages_{};
    std::array<uint64_t, 3> counter_gaddrs_{};
    uint64_t last_clock_request_ = 0;
};

void bar1_clock_update(Bar1Windows* windows, bool force);
