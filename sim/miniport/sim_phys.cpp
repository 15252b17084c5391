#include "lumrasim/sim_phys.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>

#include <simt/control.h>

namespace lumra::sim {
namespace {

constexpr uint64_t kPage = 4096;
std::atomic<SimPhys*> g_current{nullptr};

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Every live mapping handed out by map_alias, of every instance, by host address: the GPU
// stand-in asks which memfd pages a host range it registers stands for.
struct AliasTable {
    std::mutex mu;
    std::map<uintptr_t, SimPhys::Alias> by_host;  // guarded by mu
};

AliasTable& aliases() {
    static AliasTable* t = new AliasTable;
    return *t;
}

std::atomic<uint64_t> g_next_id{1};

// Every agent asks where an address lies many times per command (the pages of a PRP list,
// a queue entry, a doorbell), from several threads at once. Regions are only ever added and
// never change, so what a thread found stays true for the instance's life: each thread keeps
// the last few it found and asks under the lock only for others.
struct CachedRegion {
    uint64_t owner = 0;
    SimPhys::Located where;
};
constexpr unsigned kCachedRegions = 8;
thread_local CachedRegion t_regions[kCachedRegions];
thread_local unsigned t_next_region = 0;
// Most regions are small (a queue, a doorbell page, one buffer of the preallocated set) and a
// device model's or GPU block's thread touches dozens of them per command, more than the few
// above: the pages it found are kept besides, one slot per page number modulo kCachedPages.
struct CachedPage {
    uint64_t owner = 0;
    uint64_t page = 0;
    SimPhys::Located where;
};
constexpr unsigned kCachedPages = 256;
thread_local CachedPage t_pages[kCachedPages];

}  // namespace

SimPhys::SimPhys(uint64_t capacity_bytes)
    : id_(g_next_id.fetch_add(1)), capacity_(round_up(capacity_bytes, kPage)) {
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
    {
        // Mappings left behind stay mapped (their owner reports them); they just no longer
        // resolve to this instance.
        std::lock_guard lock(aliases().mu);
        for (auto it = aliases().by_host.begin(); it != aliases().by_host.end();)
            it = it->second.owner == this ? aliases().by_host.erase(it) : std::next(it);
    }
    munmap(base_, capacity_);
    close(fd_);
}

bool SimPhys::add_region(uint64_t phys, uint64_t bytes, const std::string& what, Kind kind) {
    if (bytes == 0 || phys % kPage != 0) return false;
    std::lock_guard lock(mu_);
    return add_locked(phys, round_up(bytes, kPage), what, kind);
}

bool SimPhys::add_locked(uint64_t phys, uint64_t size, const std::string& what, Kind kind) {
    // Regions never overlap, so only the first one that starts at or past `phys` and the one
    // before it can touch the new one.
    auto next = regions_.lower_bound(phys);
    if (next != regions_.end() && next->first < phys + size) return false;
    if (next != regions_.begin() && std::prev(next)->first + std::prev(next)->second.bytes > phys)
        return false;
    if (next_fd_offset_ + size > capacity_) return false;
    regions_.emplace_hint(next, phys, Region{phys, size, next_fd_offset_, what, kind});
    next_fd_offset_ += size;
    return true;
}

uint64_t SimPhys::allocate(uint64_t floor, uint64_t bytes, uint64_t align, const std::string& what,
                          uint64_t gap_bytes) {
    align = std::max(align, kPage);
    const uint64_t size = round_up(bytes, kPage);
    std::lock_guard lock(mu_);
    uint64_t candidate = round_up(floor, align);
    // From the last region that starts below the candidate: the first that could be in its way.
    auto it = regions_.upper_bound(candidate);
    if (it != regions_.begin()) --it;
    for (; it != regions_.end(); ++it) {
        const Region& r = it->second;
        if (candidate + size + gap_bytes <= r.phys) break;         // fits before r
        if (r.phys + r.bytes + gap_bytes <= candidate) continue;  // r lies below
        candidate = round_up(r.phys + r.bytes + gap_bytes, align);
    }
    return add_locked(candidate, size, what, Kind::kRam) ? candidate : 0;
}

const SimPhys::Region* SimPhys::find_locked(uint64_t phys) const {
    auto it = regions_.upper_bound(phys);
    if (it == regions_.begin()) return nullptr;
    --it;
    return phys - it->first < it->second.bytes ? &it->second : nullptr;
}

const SimPhys::Region* SimPhys::region_of(uint64_t phys) const {
    std::lock_guard lock(mu_);
    return find_locked(phys);
}

bool SimPhys::locate(uint64_t phys, Located* out) const {
    CachedPage& slot = t_pages[(phys / kPage) % kCachedPages];
    if (slot.owner == id_ && slot.page == phys / kPage) {
        *out = slot.where;
        return true;
    }
    bool found = false;
    for (const CachedRegion& c : t_regions)
        if (c.owner == id_ && phys - c.where.phys < c.where.bytes) {
            *out = c.where;
            found = true;
            break;
        }
    if (!found) {
        {
            std::lock_guard lock(mu_);
            const Region* r = find_locked(phys);
            if (!r) return false;
            *out = Located{r->phys, r->bytes, r->fd_offset, r->kind};
        }
        t_regions[t_next_region] = CachedRegion{id_, *out};
        t_next_region = (t_next_region + 1) % kCachedRegions;
    }
    slot = CachedPage{id_, phys / kPage, *out};
    return true;
}

uint8_t* SimPhys::host(uint64_t phys) const {
    Located r;
    return locate(phys, &r) ? base_ + r.fd_offset + (phys - r.phys) : nullptr;
}

bool SimPhys::contains(uint64_t phys, uint64_t bytes) const {
    Located r;
    return locate(phys, &r) && bytes <= r.bytes - (phys - r.phys);
}

void* SimPhys::map_alias(uint64_t phys, uint64_t bytes) const {
    if (phys % kPage || bytes % kPage || bytes == 0) return nullptr;
    uint64_t offset;
    Kind kind;
    {
        std::lock_guard lock(mu_);
        const Region* r = find_locked(phys);
        if (!r || bytes > r->bytes - (phys - r->phys)) return nullptr;
        offset = r->fd_offset + (phys - r->phys);
        kind = r->kind;
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, off_t(offset));
    if (p == MAP_FAILED) return nullptr;
    std::lock_guard lock(aliases().mu);
    aliases().by_host[reinterpret_cast<uintptr_t>(p)] =
        Alias{this, static_cast<uint8_t*>(p), bytes, phys, fd_, offset, kind};
    return p;
}

void SimPhys::unmap_alias(void* host, uint64_t bytes) {
    {
        std::lock_guard lock(aliases().mu);
        aliases().by_host.erase(reinterpret_cast<uintptr_t>(host));
    }
    munmap(host, bytes);
}

bool SimPhys::find_alias(const void* host, uint64_t bytes, Alias* out) {
    const auto at = reinterpret_cast<uintptr_t>(host);
    std::lock_guard lock(aliases().mu);
    auto it = aliases().by_host.upper_bound(at);
    if (it == aliases().by_host.begin()) return false;
    --it;
    const Alias& a = it->second;
    const uint64_t skip = at - it->first;
    if (skip >= a.bytes || bytes > a.bytes - skip) return false;
    *out = a;
    out->host += skip;
    out->bytes -= skip;
    out->phys += skip;
    out->fd_offset += skip;
    return true;
}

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

void SimPhys::watch(uint64_t phys, uint64_t bytes, std::function<void()> wake) {
    watch_stores(phys, bytes, [wake = std::move(wake)](uint64_t) { wake(); });
}

void SimPhys::watch_stores(uint64_t phys, uint64_t bytes, std::function<void(uint64_t)> wake) {
    auto w = std::make_unique<Watcher>();
    w->phys = phys;
    w->bytes = bytes;
    w->wake = std::move(wake);
    std::lock_guard lock(watch_mu_);
    watchers_.push_back(std::move(w));
}

void SimPhys::unwatch(uint64_t phys) {
    std::vector<std::unique_ptr<Watcher>> gone;
    std::unique_lock lock(watch_mu_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
        if ((*it)->phys == phys) {
            (*it)->gone = true;
            gone.push_back(std::move(*it));
            it = watchers_.erase(it);
        } else {
            ++it;
        }
    }
    watch_cv_.wait(lock, [&] {
        return std::all_of(gone.begin(), gone.end(), [](const auto& w) { return w->running == 0; });
    });
}

std::size_t SimPhys::watchers_of(uint64_t phys) const {
    std::shared_lock lock(watch_mu_);
    return std::count_if(watchers_.begin(), watchers_.end(),
                         [phys](const auto& w) { return phys - w->phys < w->bytes; });
}

void SimPhys::notify(uint64_t phys) const {
    Located r;
    const bool ram = !locate(phys, &r) || r.kind == Kind::kRam;
    // The wakes run outside the lock: a controller model serves the doorbell it is told of on
    // this thread, and its completion notifies in turn. The count keeps each watcher alive.
    Watcher* hits[8];
    std::size_t n = 0;
    std::vector<Watcher*> more;
    {
        std::shared_lock lock(watch_mu_);
        for (const auto& w : watchers_) {
            if (phys - w->phys >= w->bytes) continue;
            w->running.fetch_add(1, std::memory_order_relaxed);
            if (n < std::size(hits))
                hits[n++] = w.get();
            else
                more.push_back(w.get());
        }
    }
    for (std::size_t i = 0; i < n; ++i) hits[i]->wake(phys);
    for (Watcher* w : more) w->wake(phys);
    if (n != 0) {
        // Under the lock: an unwatch waiting for the last wake of its watcher frees it as soon
        // as it can take the lock.
        std::shared_lock lock(watch_mu_);
        bool last_of_gone = false;
        auto done = [&](Watcher* w) {
            if (w->running.fetch_sub(1, std::memory_order_acq_rel) == 1 && w->gone)
                last_of_gone = true;
        };
        for (std::size_t i = 0; i < n; ++i) done(hits[i]);
        for (Watcher* w : more) done(w);
        if (last_of_gone) watch_cv_.notify_all();
    }
    // The GPU never polls device registers; everything else may be queue memory it polls.
    if (ram) cuda::notify_device();
}

SimPhys* SimPhys::current() { return g_current.load(); }
void SimPhys::set_current(SimPhys* phys) { g_current.store(phys); }

namespace phys {
uint8_t* host(uint64_t phys) {
    SimPhys* p = SimPhys::current();
    return p ? p->host(phys) : nullptr;
}

void notify(uint64_t phys) {
    if (SimPhys* p = SimPhys::current())
        p->notify(phys);
    else
        cuda::notify_device();
}
}  // namespace phys

}  // namespace lumra::sim
