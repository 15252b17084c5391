// Simulated physical memory of the miniport: the preallocated buffers, the DMA pools and the
// host mappings handed out on request.
#include <cstring>

#include "miniport_runtime.h"

namespace lumra::sim {
namespace {

// Buffers and pools are laid out from 4 GiB. The controllers' private memory is allocated from 512
// GiB, far above them.
constexpr uint64_t kRamBase = 0x1'0000'0000;
constexpr uint64_t kPrivateBase = 0x80'0000'0000;
constexpr uint32_t kErrorInvalidParameter = 87;

// One run of equally sized buffers: `first` is the run's starting index in prealloc_, `bytes` is
// both the size and the alignment of each buffer.
struct BufferClass {
    uint32_t first, count, bytes;
    const char* what;
};
// The counts add up to 5221, which is mp::kPreallocUsed. The 36 doorbell pages are 32 slot pages
// followed by 4 group pages. Keep the rows in index order, because addresses are handed out in row
// order.
constexpr BufferClass kBuffers[] = {
    {mp::kPreIpc, 1, 4096, "IPC page"},
    {mp::kPreGroupSq, 512, 65536, "group SQ"},
    {mp::kPreGroupCq, 512, 16384, "group CQ"},
    {mp::kPreDriveSq, 2080, 32768, "drive SQ"},
    {mp::kPreDriveCq, 2080, 8192, "drive CQ"},
    {mp::kPreSlotDoorbell, 36, 4096, "doorbell page"},
};

// A table holds one 8-byte address per page, so one table page describes 512 pages: 512 pages need
// 1 table page, 513 need 2.
uint32_t table_pages(uint32_t pgnr) { return (pgnr * 8 + 4095) / 4096; }

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Sets up the physical map first, then the buffers, the pools and the staging pages, each step
// using the one before. pool_nodes must name at least one node, because staging is cut from
// pools_[0].
void MiniportRuntime::build_memory() {
    const uint64_t pool_bytes = (uint64_t(settings_.kernel_pgnr) + settings_.gpu_pgnr) * 4096 *
                                settings_.pool_nodes.size();
    // Buffers, pools, and room for the private queues and staging of every controller.
    phys_ = std::make_unique<SimPhys>((uint64_t(512) << 20) + pool_bytes);

    // The buffers in index order, each aligned to its own size; only the IPC page leaves a
    // gap before the first 64 KiB buffer.
    prealloc_.assign(mp::kPreallocCount, 0);
    uint64_t at = kRamBase;
    for (const auto& cls : kBuffers) {
        for (uint32_t i = 0; i < cls.count; ++i) {
            // The IPC page ends at 0x1'0000'1000, so the first group SQ moves up to 0x1'0001'0000.
            // Later rows need no padding, since the sizes are powers of two that only shrink.
            at = round_up(at, cls.bytes);
            phys_->add_region(at, cls.bytes, cls.what);
            // Indexes 5221 to 5479 have no row in the table and keep the zero from assign().
            prealloc_[cls.first + i] = at;
            at += cls.bytes;
        }
    }

    kernel_table_pages_ = table_pages(settings_.kernel_pgnr);
    gpu_table_pages_ = table_pages(settings_.gpu_pgnr);
    for (int node : settings_.pool_nodes) {
        Pool p;
        p.node = node;
        p.kernel = phys_->allocate(at, uint64_t(settings_.kernel_pgnr) * 4096, 2 << 20, "kernel pool");
        p.gpu = phys_->allocate(at, uint64_t(settings_.gpu_pgnr) * 4096, 2 << 20, "GPU pool");
        // Each pool starts with its own page table: the physical address of every page.
        for (uint32_t i = 0; i < settings_.kernel_pgnr; ++i)
            mp::store<uint64_t>(phys_->host(p.kernel + 8ull * i), p.kernel + 4096ull * i);
        // The table fills the pool's own first pages, so entry 0 points at the table itself and
        // the entries from gpu_table_pages_ on name the pages left for data.
        for (uint32_t i = 0; i < settings_.gpu_pgnr; ++i)
            mp::store<uint64_t>(phys_->host(p.gpu + 8ull * i), p.gpu + 4096ull * i);
        pools_.push_back(p);
    }
    // Kernel-pool pages past the table of the first node are the miniport's staging pages.
    staging_ = std::make_unique<StagingPages>(pools_[0].kernel + 4096ull * kernel_table_pages_,
                                              settings_.kernel_pgnr - kernel_table_pages_);
    private_floor_ = kPrivateBase;
    SimPhys::set_current(phys_.get());
}

uint32_t MiniportRuntime::get_dma_pool(Command& c) {
    // Cleared first, so the address entries of nodes without a pool read as zero.
    std::memset(c.out, 0, mp::kDmaPoolBytes);
    mp::store<uint32_t>(c.out + mp::pool::kCount, uint32_t(pools_.size()));
    // Pages left after the table: a pool of 1024 pages spends 2 on its table and reports 1022.
    mp::store<uint32_t>(c.out + mp::pool::kKernelOutside, settings_.kernel_pgnr - kernel_table_pages_);
    mp::store<uint32_t>(c.out + mp::pool::kGpuOutside, settings_.gpu_pgnr - gpu_table_pages_);
    mp::store<uint32_t>(c.out + mp::pool::kKernelPgnr, settings_.kernel_pgnr);
    mp::store<uint32_t>(c.out + mp::pool::kGpuPgnr, settings_.gpu_pgnr);
    for (size_t i = 0; i < pools_.size(); ++i) {
        const Pool& p = pools_[i];
        // Node ids are packed by position, unlike the addresses below: a single pool on node 3
        // puts 3 in the first id byte and its address in entry 3.
        c.out[mp::pool::kNodeIds + i] = uint8_t(p.node);
        // The address arrays are indexed by node id.
        const uint32_t slot = uint32_t(p.node) & 127;
        mp::store<uint64_t>(c.out + mp::pool::kKernelPhys + 8 * slot, p.kernel);
        mp::store<uint64_t>(c.out + mp::pool::kGpuPhys + 8 * slot, p.gpu);
        // The table address equals the pool address because the table starts at the pool's first
        // byte.
        mp::store<uint64_t>(c.out + mp::pool::kKernelTable + 8 * slot, p.kernel);
        mp::store<uint64_t>(c.out + mp::pool::kGpuTable + 8 * slot, p.gpu);
    }
    c.returned = mp::kDmaPoolBytes;
    return 0;
}

// The record is three 64-bit words: physical address, host address, length. The caller sends host
// as zero and gets the record back with it filled in.
uint32_t MiniportRuntime::map_addr(Command& c) {
    const uint64_t phys = mp::load<uint64_t>(c.in);
    const uint64_t host_in = mp::load<uint64_t>(c.in + 8);
    const uint64_t len = mp::load<uint64_t>(c.in + 16);
    if (host_in != 0 || phys % 4096 || len % 4096 || len == 0) return kErrorInvalidParameter;
    void* host = phys_->map_alias(phys, len);
    if (!host) return kErrorInvalidParameter;
    {
        std::lock_guard lock(mu_);
        // Remembered so that unmap_addr can later match the caller's record against it.
        mappings_.push_back({phys, reinterpret_cast<uint64_t>(host), len});
    }
    std::memcpy(c.out, c.in, mp::kMapRecordBytes);
    mp::store<uint64_t>(c.out + 8, reinterpret_cast<uint64_t>(host));
    c.returned = mp::kMapRecordBytes;
    return 0;
}

uint32_t MiniportRuntime::unmap_addr(Command& c) {
    const uint64_t phys = mp::load<uint64_t>(c.in);
    const uint64_t host = mp::load<uint64_t>(c.in + 8);
    const uint64_t len = mp::load<uint64_t>(c.in + 16);
    // Held across the unmap and the erase, so two callers with the same record cannot both release
    // one mapping.
    std::lock_guard lock(mu_);
    for (auto it = mappings_.begin(); it != mappings_.end(); ++it) {
        if (it->phys == phys && it->host == host && it->len == len) {
            SimPhys::unmap_alias(reinterpret_cast<void*>(host), len);
            mappings_.erase(it);
            return 0;
        }
    }
    ++unmap_mismatches_;
    return kErrorInvalidParameter;
}

uint32_t MiniportRuntime::get_prealloc_mem(Command& c) {
    std::memcpy(c.out, prealloc_.data(), mp::kPreallocCount * 8);
    c.returned = mp::kPreallocCount * 8;
    return 0;
}

}  // namespace lumra::sim
