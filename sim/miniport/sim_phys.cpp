#include "lumrasim/sim_phys.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace lumra::sim {
namespace {

constexpr uint64_t kPage = 4096;
std::atomic<SimPhys*> g_current{nullptr};

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

SimPhys::SimPhys(uint64_t capacity_bytes) : capacity_(round_up(capacity_bytes, kPage)) {
    fd_ = memfd_create("lumra-simphys", MFD_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    if (ftruncate(fd_, off_t(capacity_)) != 0) {
        close(fd_);
        throw std::runtime_error("ftruncate of the physical memory failed");
    }
    void* p = mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
    if (p == MAP_FAILED) {
        close(fd_);
        throw std::runtime_error("mmap of the physical memory failed");
    }
    base_ = static_cast<uint8_t*>(p);
}

SimPhys::~SimPhys() {
    SimPhys* self = this;
    g_current.compare_exchange_strong(self, nullptr);
    munmap(base_, capacity_);
    close(fd_);
}

bool SimPhys::add_region(uint64_t phys, uint64_t bytes, const std::string& what) {
    if (bytes == 0 || phys % kPage != 0) return false;
    const uint64_t size = round_up(bytes, kPage);
    std::lock_guard lock(mu_);
    for (const auto& r : regions_)
        if (phys < r.phys + r.bytes && r.phys < phys + size) return false;
    if (next_fd_offset_ + size > capacity_) return false;
    Region region{phys, size, next_fd_offset_, what};
    next_fd_offset_ += size;
    auto at = std::lower_bound(regions_.begin(), regions_.end(), phys,
                               [](const Region& r, uint64_t p) { return r.phys < p; });
    regions_.insert(at, region);
    return true;
}

uint64_t SimPhys::allocate(uint64_t floor, uint64_t bytes, uint64_t align, const std::string& what,
                          uint64_t gap_bytes) {
    align = std::max(align, kPage);
    const uint64_t size = round_up(bytes, kPage);
    uint64_t candidate;
    {
        std::lock_guard lock(mu_);
        candidate = round_up(floor, align);
        for (const auto& r : regions_) {
            if (candidate + size + gap_bytes <= r.phys) break;         // fits before r
            if (r.phys + r.bytes + gap_bytes <= candidate) continue;  // r lies below
            candidate = round_up(r.phys + r.bytes + gap_bytes, align);
        }
    }
    return add_region(candidate, size, what) ? candidate : 0;
}

const SimPhys::Region* SimPhys::find_locked(uint64_t phys) const {
    auto it = std::upper_bound(regions_.begin(), regions_.end(), phys,
                               [](uint64_t p, const Region& r) { return p < r.phys; });
    if (it == regions_.begin()) return nullptr;
    --it;
    return phys - it->phys < it->bytes ? &*it : nullptr;
}

const SimPhys::Region* SimPhys::region_of(uint64_t phys) const {
    std::lock_guard lock(mu_);
    return find_locked(phys);
}

uint8_t* SimPhys::host(uint64_t phys) const {
    std::lock_guard lock(mu_);
    const Region* r = find_locked(phys);
    return r ? base_ + r->fd_offset + (phys - r->phys) : nullptr;
}

bool SimPhys::contains(uint64_t phys, uint64_t bytes) const {
    std::lock_guard lock(mu_);
    const Region* r = find_locked(phys);
    return r && bytes <= r->bytes - (phys - r->phys);
}

void* SimPhys::map_alias(uint64_t phys, uint64_t bytes) const {
    if (phys % kPage || bytes % kPage || bytes == 0) return nullptr;
    uint64_t offset;
    {
        std::lock_guard lock(mu_);
        const Region* r = find_locked(phys);
        if (!r || bytes > r->bytes - (phys - r->phys)) return nullptr;
        offset = r->fd_offset + (phys - r->phys);
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, off_t(offset));
    return p == MAP_FAILED ? nullptr : p;
}

void SimPhys::unmap_alias(void* host, uint64_t bytes) { munmap(host, bytes); }

bool SimPhys::read(uint64_t phys, void* out, uint64_t bytes) const {
    if (bytes == 0) return true;
    if (!contains(phys, bytes)) return false;
    std::memcpy(out, host(phys), bytes);
    return true;
}

bool SimPhys::write(uint64_t phys, const void* in, uint64_t bytes) const {
    if (bytes == 0) return true;
    if (!contains(phys, bytes)) return false;
    std::memcpy(host(phys), in, bytes);
    return true;
}

SimPhys* SimPhys::current() { return g_current.load(); }
void SimPhys::set_current(SimPhys* phys) { g_current.store(phys); }

namespace phys {
uint8_t* host(uint64_t phys) {
    SimPhys* p = SimPhys::current();
    return p ? p->host(phys) : nullptr;
}
}  // namespace phys

}  // namespace lumra::sim
