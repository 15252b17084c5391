// Simulated physical memory: the bytes the miniport hands out as "physical" addresses (DMA
// pools, preallocated queue buffers, BAR0 register windows) and that the host's mappings, the
// GPU code running on the CPU and the controller models all share.
//
// Everything lives in one memfd whose pages are committed on first touch. Each object is a
// region {physical base, bytes, memfd offset}; distinct objects never touch in physical
// space, so an address one byte past an object resolves to nothing. A fresh host mapping of
// a region (map_alias) is a new mmap of the same memfd pages, so it aliases the same bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace lumra::sim {

class SimPhys {
public:
    struct Region {
        uint64_t phys = 0;
        uint64_t bytes = 0;
        uint64_t fd_offset = 0;
        std::string what;
    };

    // `capacity_bytes` bounds the sum of all regions (virtual reservation only).
    explicit SimPhys(uint64_t capacity_bytes = uint64_t(8) << 30);
    ~SimPhys();
    SimPhys(const SimPhys&) = delete;
    SimPhys& operator=(const SimPhys&) = delete;

    // Places an object at a chosen physical base; fails (returns false) when it would touch
    // another object or the memfd is full.
    bool add_region(uint64_t phys, uint64_t bytes, const std::string& what);
    // Places an object at the lowest physical address >= `floor` aligned to `align` that
    // keeps `gap_bytes` free to its neighbours, so that running off its end faults; returns
    // its base or 0.
    uint64_t allocate(uint64_t floor, uint64_t bytes, uint64_t align, const std::string& what,
                      uint64_t gap_bytes = 4096);

    // Host pointer of a physical address inside a region, or nullptr.
    uint8_t* host(uint64_t phys) const;
    // True when [phys, phys + bytes) lies inside a single region.
    bool contains(uint64_t phys, uint64_t bytes) const;
    // The region holding `phys`, or nullptr.
    const Region* region_of(uint64_t phys) const;

    // New host mapping of [phys, phys + bytes), which must lie inside one region and be page
    // aligned; nullptr otherwise. unmap_alias releases it.
    void* map_alias(uint64_t phys, uint64_t bytes) const;
    static void unmap_alias(void* host, uint64_t bytes);

    // Copies between host buffers and physical memory; false when the range is not inside one
    // region.
    bool read(uint64_t phys, void* out, uint64_t bytes) const;
    bool write(uint64_t phys, const void* in, uint64_t bytes) const;

    // The process-wide instance that the GPU side and the controller models resolve through
    // (set by the miniport owner while it lives).
    static SimPhys* current();
    static void set_current(SimPhys* phys);

private:
    const Region* find_locked(uint64_t phys) const;

    int fd_ = -1;
    uint8_t* base_ = nullptr;
    uint64_t capacity_ = 0;
    mutable std::mutex mu_;
    std::vector<Region> regions_;  // guarded by mu_, sorted by phys
    uint64_t next_fd_offset_ = 0;  // guarded by mu_
};

namespace phys {
// Host pointer of a physical address of the current SimPhys, nullptr when none.
uint8_t* host(uint64_t phys);
}  // namespace phys

}  // namespace lumra::sim
