// Simulated physical memory: the bytes the miniport hands out as "physical" addresses (DMA
// pools, preallocated queue buffers, BAR0 register windows) and that the host's mappings, the
// GPU code running on the CPU and the controller models all share.
//
// Everything lives in one memfd whose pages are committed on first touch. Each object is a
// region {physical base, bytes, memfd offset}; distinct objects never touch in physical
// space, so an address one byte past an object resolves to nothing. A fresh host mapping of
// a region (map_alias) is a new mmap of the same memfd pages, so it aliases the same bytes.
//
// Agents that poll memory other agents store to (a controller's engine behind its register
// window, the GPU's idle blocks behind queue memory) are woken by notify(phys): the store's
// author calls it after the store, so that no side waits for its next slow poll.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace lumra::sim {

class SimPhys {
public:
    // RAM, or a device's register window (stores there are MMIO; the GPU maps such a
    // window only as I/O memory).
    enum class Kind { kRam, kIo };

    struct Region {
        uint64_t phys = 0;
        uint64_t bytes = 0;
        uint64_t fd_offset = 0;
        std::string what;
        Kind kind = Kind::kRam;
    };

    // A host mapping handed out by map_alias.
    struct Alias {
        const SimPhys* owner = nullptr;
        uint8_t* host = nullptr;
        uint64_t bytes = 0;
        uint64_t phys = 0;
        int fd = -1;
        uint64_t fd_offset = 0;
        Kind kind = Kind::kRam;
    };

    // `capacity_bytes` bounds the sum of all regions (virtual reservation only).
    explicit SimPhys(uint64_t capacity_bytes = uint64_t(8) << 30);
    ~SimPhys();
    SimPhys(const SimPhys&) = delete;
    SimPhys& operator=(const SimPhys&) = delete;

    // Places an object at a chosen physical base; fails (returns false) when it would touch
    // another object or the memfd is full.
    bool add_region(uint64_t phys, uint64_t bytes, const std::string& what, Kind kind = Kind::kRam);
    // Places an object at the lowest physical address >= `floor` aligned to `align` that
    // keeps `gap_bytes` free to its neighbours, so that running off its end faults; returns
    // its base or 0.
    uint64_t allocate(uint64_t floor, uint64_t bytes, uint64_t align, const std::string& what,
                      uint64_t gap_bytes = 4096);

    // Host pointer of a physical address inside a region, or nullptr.
    uint8_t* host(uint64_t phys) const;
    // True when [phys, phys + bytes) lies inside a single region.
    bool contains(uint64_t phys, uint64_t bytes) const;
    // The region holding `phys`, or nullptr. Regions are never removed nor changed, so the
    // answer stays valid for the instance's life.
    const Region* region_of(uint64_t phys) const;

    // New host mapping of [phys, phys + bytes), which must lie inside one region and be page
    // aligned; nullptr otherwise. unmap_alias releases it.
    void* map_alias(uint64_t phys, uint64_t bytes) const;
    static void unmap_alias(void* host, uint64_t bytes);
    // The live mapping of any SimPhys that holds [host, host + bytes), with `host` and
    // `phys` of the answer moved to the asked address; false when none holds all of it.
    static bool find_alias(const void* host, uint64_t bytes, Alias* out);

    // Copies between host buffers and physical memory; false when the range is not inside one
    // region.
    bool read(uint64_t phys, void* out, uint64_t bytes) const;
    bool write(uint64_t phys, const void* in, uint64_t bytes) const;

    // `wake` runs after every notify() of an address in [phys, phys + bytes), until
    // unwatch(phys) with the same base, on the notifying thread and outside the watch list's
    // lock: it may notify in turn, and several threads may run it at once. It must not call
    // unwatch of itself. The second form is given the address notified.
    void watch(uint64_t phys, uint64_t bytes, std::function<void()> wake);
    void watch_stores(uint64_t phys, uint64_t bytes, std::function<void(uint64_t phys)> wake);
    // Returns once no wake of the watch runs any more.
    void unwatch(uint64_t phys);
    // How many watchers a notify() of `phys` would wake.
    std::size_t watchers_of(uint64_t phys) const;
    // Someone stored at `phys`: wakes its watchers and, for RAM, the GPU's sleeping blocks,
    // which may poll it.
    void notify(uint64_t phys) const;

    // The process-wide instance that the GPU side and the controller models resolve through
    // (set by the miniport owner while it lives).
    static SimPhys* current();
    static void set_current(SimPhys* phys);

    // Where a physical address lies: the region's base, size, memfd offset and kind.
    struct Located {
        uint64_t phys = 0, bytes = 0, fd_offset = 0;
        Kind kind = Kind::kRam;
    };

private:
    struct Watcher {
        uint64_t phys = 0, bytes = 0;
        std::function<void(uint64_t)> wake;
        // Wakes under way, changed under watch_mu_ held shared.
        std::atomic<int> running{0};
        bool gone = false;  // unwatched (written under watch_mu_ held alone)
    };
    const Region* find_locked(uint64_t phys) const;
    bool add_locked(uint64_t phys, uint64_t size, const std::string& what, Kind kind);
    // The region of `phys` without the lock when this thread found it before.
    bool locate(uint64_t phys, Located* out) const;

    const uint64_t id_;  // tells this instance from an earlier one at the same address
    int fd_ = -1;
    uint8_t* base_ = nullptr;
    uint64_t capacity_ = 0;
    mutable std::mutex mu_;
    // By base, guarded by mu_; a map, whose nodes stay where they are while others are added,
    // so that region_of's answer outlives the lock.
    std::map<uint64_t, Region> regions_;
    uint64_t next_fd_offset_ = 0;  // guarded by mu_
    // Its own lock, not held while wakes run (unwatch waits for the running ones on the
    // condition instead), and never waiting for region lookups. Every notify reads the list,
    // from the threads of every model and of the GPU's blocks at once: they share the lock,
    // and only watch and unwatch hold it alone.
    mutable std::shared_mutex watch_mu_;
    mutable std::condition_variable_any watch_cv_;
    std::vector<std::unique_ptr<Watcher>> watchers_;  // guarded by watch_mu_
};

namespace phys {
// Host pointer of a physical address of the current SimPhys, nullptr when none.
uint8_t* host(uint64_t phys);
// SimPhys::notify on the current SimPhys; without one it still wakes the GPU's blocks.
void notify(uint64_t phys);
}  // namespace phys

}  // namespace lumra::sim
