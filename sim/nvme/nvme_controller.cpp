// Registers and the queue engine of a simulated NVMe controller.
#include "lumrasim/nvme_controller.h"

#include <algorithm>
#include <cstring>

#include "lumrasim/clock.h"
#include "lumrasim/faults.h"
#include "lumrasim/nvme_health.h"
#include "lumrasim/opal_model.h"
#include "lumrasim/sim_phys.h"
#include "lumrasim/spin_help.h"
#include "lumrasim/trace.h"
#include "nvme_media.h"

namespace lumra::sim {
namespace {

constexpr uint32_t kCcEn = 1u << 0;
constexpr uint32_t kCcShnMask = 3u << 14;
constexpr uint32_t kCstsRdy = 1u << 0;
constexpr uint32_t kCstsCfs = 1u << 1;
constexpr uint32_t kCstsShstComplete = 2u << 2;
// The engine's longest sleep between its own looks, and at rest: once it has found nothing
// to do for kEngineRestAfter and nothing waits for its time.
constexpr std::chrono::microseconds kEngineLookMax{1000};
constexpr std::chrono::microseconds kEngineRest{20000};
constexpr std::chrono::milliseconds kEngineRestAfter{100};
// Queue ids the controller can create: the admin queue and up to 65535 I/O queues, but no
// more than the description grants (one extra slot for the admin queue).
uint32_t queue_slots(const NvmeModelDesc& d) { return uint32_t(d.granted_io_queues) + 1; }

}  // namespace

NvmeController::NvmeController(NvmeModelDesc desc, SimPhys& phys, uint64_t bar0_phys)
    : desc_(std::move(desc)), phys_(phys), bar0_phys_(bar0_phys) {
    const std::string window = "BAR0 " + desc_.name;
    if (!phys_.add_region(bar0_phys_, kNvmeBar0Bytes, window, SimPhys::Kind::kIo)) {
        // The same controller back on the driver after it left (a driver switch, a bay): its
        // BAR window keeps its place in the physical map and is taken again, reset below.
        const SimPhys::Region* r = phys_.region_of(bar0_phys_);
        if (r == nullptr || r->phys != bar0_phys_ || r->bytes < kNvmeBar0Bytes || r->what != window ||
            r->kind != SimPhys::Kind::kIo)
            throw std::runtime_error("BAR0 window overlaps another object");
    }
    // MMIO stores wake the engine, or serve an I/O queue's doorbell on the storing thread.
    phys_.watch_stores(bar0_phys_, kNvmeBar0Bytes, [this](uint64_t at) { register_stored(at); });
    bar0_ = phys_.host(bar0_phys_);
    std::memset(bar0_, 0, kNvmeBar0Bytes);
    const uint64_t cap = nvme_cap_register(desc_);
    std::memcpy(bar0_ + kNvmeRegCap, &cap, 8);
    set_reg32(kNvmeRegVs, desc_.ver);
    for (const auto& ns : desc_.namespaces)
        media_.push_back(
            std::make_unique<NvmeNamespaceMedia>(ns.backing_file, ns.bytes, ns.lba_bytes(),
                                                 desc_.cache_model == NvmeCacheModel::kVolatile));
    sqs_.resize(queue_slots(desc_));
    cqs_.resize(queue_slots(desc_));
    servers_ = std::make_unique<QueueServer[]>(sqs_.size());
    stray_seen_.assign(2 * sqs_.size() + 2, 0);
    features_ = NvmeFeatureState::defaults(desc_);
    counters_ = nvme_health_take(desc_.name);
    engine_ = std::thread([this] { engine_loop(); });
}

NvmeController::~NvmeController() { stop(); }

void NvmeController::stop() {
    std::lock_guard lock(stop_mu_);
    if (!stop_.exchange(true)) {
        phys_.unwatch(bar0_phys_);
        // Doorbells offered to spinning threads are looked at no more.
        spin::withdraw_help(this);
    }
    notify();
    {
        std::lock_guard wake(wake_mu_);
    }
    reset_cv_.notify_all();
    if (engine_.joinable()) {
        engine_.join();
        save_health();
    }
}

void NvmeController::attach_opal(std::shared_ptr<OpalModel> opal) {
    std::lock_guard lock(mu_);
    opal_ = std::move(opal);
}

std::shared_ptr<OpalModel> NvmeController::opal() const {
    std::lock_guard lock(mu_);
    return opal_;
}

void NvmeController::set_event_sink(std::function<void(int)> sink) {
    std::lock_guard lock(mu_);
    event_sink_ = std::move(sink);
}

uint32_t NvmeController::reg32(uint32_t offset) const {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(bar0_ + offset), __ATOMIC_ACQUIRE);
}

void NvmeController::set_reg32(uint32_t offset, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(bar0_ + offset), value, __ATOMIC_RELEASE);
}

uint64_t NvmeController::reg64(uint32_t offset) const {
    return reg32(offset) | uint64_t(reg32(offset + 4)) << 32;
}

uint32_t NvmeController::sq_doorbell(uint16_t qid) const {
    return reg32(kNvmeDoorbellBase + 2u * qid * desc_.doorbell_stride_bytes());
}

uint32_t NvmeController::cq_doorbell(uint16_t qid) const {
    return reg32(kNvmeDoorbellBase + (2u * qid + 1) * desc_.doorbell_stride_bytes());
}

void NvmeController::notify() {
    {
        std::lock_guard lock(wake_mu_);
        wake_ = true;
    }
    wake_cv_.notify_one();
}

void NvmeController::engine_loop() {
    auto idle = std::chrono::microseconds(1);
    auto last_busy = std::chrono::steady_clock::now();
    while (!stop_.load()) {
        bool busy = false;
        {
            // A reset or a CC change waits for the threads serving queues; an ordinary pass
            // runs beside them (they see the change pending and leave the queues alone).
            std::unique_lock alone(serve_mu_, std::defer_lock);
            std::shared_lock beside(serve_mu_, std::defer_lock);
            if (registers_pending())
                alone.lock();
            else
                beside.lock();
            if (alone.owns_lock())
                busy |= take_registers();
            else if (!removed_.load())
                busy |= poll_ready();
            if (!removed_.load()) {
                if (enabled_ && !(reg32(kNvmeRegCsts) & kCstsCfs)) {
                    busy |= post_deferred();
                    busy |= poll_queues();
                }
            }
            if (!busy && enabled_ && !removed_.load()) check_stray_doorbells();
        }
        const auto now = std::chrono::steady_clock::now();
        if (busy) {
            idle = std::chrono::microseconds(1);
            last_busy = now;
            continue;
        }
        if (health_dirty_) {
            std::lock_guard lock(health_mu_);
            if (now >= next_health_save_) save_health_locked();
        }
        // Every store that matters to the engine is announced (notify); its own look is the
        // fallback for one that is not, and for what waits for its time (a held-back
        // completion, CSTS.RDY, the health save). At rest, with nothing waiting, it looks
        // seldom: an idle controller costs no core's wake-ups.
        bool timed = ready_pending_ || health_dirty_;
        if (!timed) {
            std::lock_guard lock(mu_);
            timed = !deferred_.empty();
        }
        const std::chrono::microseconds longest =
            !timed && now - last_busy > kEngineRestAfter ? kEngineRest : kEngineLookMax;
        idle = std::min(idle, longest);
        std::unique_lock lock(wake_mu_);
        wake_cv_.wait_for(lock, idle, [this] { return wake_ || stop_.load(); });
        wake_ = false;
        idle = std::min(idle * 2, longest);
    }
}

void NvmeController::register_stored(uint64_t phys) {
    const uint64_t offset = phys - bar0_phys_;
    if (offset >= kNvmeDoorbellBase && offset < kNvmeBar0Bytes) {
        const uint64_t index = (offset - kNvmeDoorbellBase) / desc_.doorbell_stride_bytes();
        const uint64_t qid = index / 2;
        bool exists = false;
        Sq sq;
        if (qid != 0) {
            std::lock_guard lock(mu_);
            exists = index % 2 == 0 ? qid < sqs_.size() && sqs_[qid].exists
                                    : qid < cqs_.size() && cqs_[qid].exists;
            if (exists && index % 2 == 0) sq = sqs_[qid];
        }
        // The doorbell of a queue that does not exist is the engine's to judge. A large read
        // may be served by a thread that spins for something else (a GPU block rings every
        // member of a step before it waits for the first answer: their reads then run side by
        // side). Writes and small commands are served here: a write's data are in this
        // thread's caches, and a small command costs more to hand over than to serve.
        if (exists && index % 2 == 0 &&
            ((large_read_next(sq) &&
              spin::offer_help({&NvmeController::serve_offered, this, uint32_t(qid)})) ||
             serve_inline(uint16_t(qid))))
            return;
        // A CQ head matters only to a queue that waits for room in its CQ.
        if (exists && index % 2 == 1 && (!cq_stalled_.load() || serve_inline(0))) return;
    }
    notify();
}

// An I/O queue's doorbell is served on the thread that rang it, as a drive would take the
// command at once: no hand-off to the engine and back before the completion is in the CQ.
// Threads that rang different queues serve them at the same time. The engine keeps everything
// else (registers, resets, the admin queue, held-back completions); while it changes
// registers or resets, it serves the queues itself (false: it is woken to look).
bool NvmeController::serve_inline(uint16_t qid) {
    std::shared_lock serving(serve_mu_, std::try_to_lock);
    if (!serving.owns_lock() || !queues_ready()) return false;
    bool served = false, looked = true;
    if (qid != 0) {
        looked = serve_queue(qid, &served);
    } else {
        cq_stalled_.store(false);  // marked again by a queue that still finds its CQ full
        std::vector<uint16_t> live;
        {
            std::lock_guard lock(mu_);
            for (uint16_t q = 1; q < sqs_.size(); ++q)
                if (sqs_[q].exists) live.push_back(q);
        }
        for (uint16_t q : live) looked = serve_queue(q, &served) && looked;
    }
    bool deferred;
    {
        std::lock_guard lock(mu_);
        deferred = !deferred_.empty();
    }
    if (deferred) notify();  // held-back completions are the engine's to post
    return looked;
}

void NvmeController::serve_offered(void* self, uint32_t qid) {
    auto* c = static_cast<NvmeController*>(self);
    if (!c->serve_inline(uint16_t(qid))) c->notify();
}

bool NvmeController::queues_ready() const {
    return !stop_.load() && !removed_.load() && resets_asked_.load() == resets_done_.load() &&
           enabled_ && reg32(kNvmeRegCc) == last_cc_ && !(reg32(kNvmeRegCsts) & kCstsCfs);
}

bool NvmeController::serve_queue(uint16_t qid, bool* served) {
    QueueServer& s = servers_[qid];
    for (;;) {
        if (!s.mu.try_lock()) {
            s.asked.store(true);
            if (!s.mu.try_lock()) return true;  // its server looks again before it lets go
        }
        bool ready = queues_ready();
        if (ready) {
            *served |= service_sq(qid);
            while (s.asked.exchange(false) && (ready = queues_ready())) *served |= service_sq(qid);
        }
        s.mu.unlock();
        if (!ready) return false;
        if (!s.asked.load()) return true;
    }
}

bool NvmeController::registers_pending() const {
    return resets_asked_.load() != resets_done_.load() || reg32(kNvmeRegCc) != last_cc_.load();
}

bool NvmeController::take_registers() {
    if (const uint64_t asked = resets_asked_.load(); asked != resets_done_.load()) {
        power_on_reset();
        {
            std::lock_guard lock(wake_mu_);
            resets_done_.store(asked);
        }
        reset_cv_.notify_all();
    }
    return !removed_.load() && poll_registers();
}

void NvmeController::registers_written() {
    if (!stop_.load() && registers_pending()) {
        std::unique_lock alone(serve_mu_);
        take_registers();
    }
    notify();
}

uint32_t NvmeController::status() {
    if (ready_pending_.load() && !stop_.load()) {
        std::shared_lock beside(serve_mu_);
        if (!removed_.load()) poll_ready();
    }
    return reg32(kNvmeRegCsts);
}

bool NvmeController::poll_ready() {
    if (!ready_pending_.load() || clock::now_ns() < ready_at_ns_) return false;
    if (!ready_pending_.exchange(false)) return false;  // another reader saw it end first
    __atomic_fetch_or(reinterpret_cast<uint32_t*>(bar0_ + kNvmeRegCsts), kCstsRdy,
                      __ATOMIC_ACQ_REL);
    return true;
}

bool NvmeController::poll_registers() {
    const uint32_t cc = reg32(kNvmeRegCc);
    bool changed = false;
    if ((cc & kCcEn) && !(last_cc_ & kCcEn)) {
        enable();
        changed = true;
    } else if (!(cc & kCcEn) && (last_cc_ & kCcEn)) {
        disable();
        changed = true;
    }
    if ((cc & kCcShnMask) && !(last_cc_ & kCcShnMask)) {
        shutdown();
        changed = true;
    }
    changed |= poll_ready();
    last_cc_ = cc;
    return changed;
}

void NvmeController::enable() {
    const uint32_t aqa = reg32(kNvmeRegAqa);
    const uint32_t asqs = (aqa & 0xFFF) + 1;
    const uint32_t acqs = ((aqa >> 16) & 0xFFF) + 1;
    const uint64_t asq = reg64(kNvmeRegAsq);
    const uint64_t acq = reg64(kNvmeRegAcq);
    // A controller that cannot reach its admin queues, or is given entry sizes other than
    // 64 and 16 bytes, reports a fatal status instead of becoming ready.
    const uint32_t cc = reg32(kNvmeRegCc);
    const bool sizes_ok = ((cc >> 16) & 0xF) == 6 && ((cc >> 20) & 0xF) == 4;
    if (asqs < 2 || acqs < 2 || asq % 4096 || acq % 4096 || !sizes_ok ||
        !phys_.contains(asq, uint64_t(asqs) * 64) || !phys_.contains(acq, uint64_t(acqs) * 16)) {
        set_fatal();
        return;
    }
    // The ready delay runs on the sim clock, as the host's CAP.TO wait does, and counts from
    // the moment the enable is seen, before the admin queues exist.
    ready_at_ns_ =
        clock::now_ns() +
        uint64_t(std::min<uint32_t>(desc_.ready_delay_ms, uint32_t(desc_.to) * 500)) * 1000000;
    ready_pending_ = true;
    {
        std::lock_guard lock(mu_);
        sqs_[0] = Sq{true, asq, asqs, 0, 0};
        cqs_[0] = Cq{true, acq, acqs, 0, 0, true};
        features_ = NvmeFeatureState::defaults(desc_);
    }
    enabled_ = true;
    save_health();
}

void NvmeController::disable() {
    {
        std::lock_guard lock(mu_);
        for (auto& q : sqs_) q = Sq{};
        for (auto& q : cqs_) q = Cq{};
        deferred_.clear();
    }
    enabled_ = false;
    ready_pending_ = false;
    // Doorbells read as zero after a reset, so stale tails are not taken for new work.
    std::memset(bar0_ + kNvmeDoorbellBase, 0, kNvmeBar0Bytes - kNvmeDoorbellBase);
    set_reg32(kNvmeRegCsts, 0);
}

void NvmeController::shutdown() {
    for (auto& m : media_) m->flush();
    set_reg32(kNvmeRegCsts, (reg32(kNvmeRegCsts) & ~(3u << 2)) | kCstsShstComplete);
    save_health();
}

void NvmeController::set_fatal() {
    // Reported when the status appears, not again for every access that finds it set.
    const uint32_t before = __atomic_fetch_or(reinterpret_cast<uint32_t*>(bar0_ + kNvmeRegCsts),
                                              kCstsCfs, __ATOMIC_ACQ_REL);
    if (before & kCstsCfs) return;
    std::function<void(int)> sink;
    {
        std::lock_guard lock(mu_);
        sink = event_sink_;
    }
    if (sink) sink(3);
}

void NvmeController::fatal() { set_fatal(); }

bool NvmeController::fatal_status() const { return reg32(kNvmeRegCsts) & kCstsCfs; }

void NvmeController::remove() { removed_.store(true); }

void NvmeController::insert() {
    if (removed_.load()) power_cycle();
    removed_.store(false);
    notify();
}

void NvmeController::power_cycle() {
    std::unique_lock lock(wake_mu_);
    const uint64_t ticket = ++resets_asked_;
    wake_ = true;
    wake_cv_.notify_one();
    reset_cv_.wait(lock, [&] { return resets_done_.load() >= ticket || stop_.load(); });
}

void NvmeController::power_on_reset() {
    const bool was_on = last_cc_ & kCcEn;
    const bool shut_down = ((reg32(kNvmeRegCsts) >> 2) & 3) == 2;
    const bool unsafe = was_on && !shut_down;
    // Whatever the cache still held is gone with the power.
    for (auto& m : media_) m->discard_cache();
    disable();
    for (uint32_t reg : {kNvmeRegIntms, kNvmeRegIntmc, kNvmeRegCc, kNvmeRegAqa, kNvmeRegAsq,
                         kNvmeRegAsq + 4, kNvmeRegAcq, kNvmeRegAcq + 4})
        set_reg32(reg, 0);
    last_cc_ = 0;
    std::fill(stray_seen_.begin(), stray_seen_.end(), 0);
    std::shared_ptr<OpalModel> tper;
    {
        std::lock_guard lock(mu_);
        features_ = NvmeFeatureState::defaults(desc_);
        ++counters_.power_cycles;
        if (unsafe) ++counters_.unsafe_shutdowns;
        tper = opal_;
    }
    if (tper) tper->power_cycle();
    trace::emit("nvme.power_on", {{"controller", desc_.name}, {"unsafe_shutdown", unsafe}});
    save_health();
}

void NvmeController::save_health() {
    std::lock_guard lock(health_mu_);
    save_health_locked();
}

void NvmeController::save_health_locked() {
    NvmeHealthCounters c;
    {
        std::lock_guard lock(mu_);
        c = counters_;
        health_dirty_ = false;
    }
    // Losing power now is unsafe while the controller is enabled and not shut down.
    const bool powered = enabled_ && ((reg32(kNvmeRegCsts) >> 2) & 3) != 2;
    nvme_health_save(desc_.name, c, powered);
    next_health_save_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
}

void NvmeController::check_stray_doorbells() {
    if (!strict_.load()) return;
    std::vector<uint16_t> absent_sq, absent_cq;
    {
        std::lock_guard lock(mu_);
        for (uint16_t q = 1; q < sqs_.size(); ++q) {
            if (!sqs_[q].exists) absent_sq.push_back(q);
            if (!cqs_[q].exists) absent_cq.push_back(q);
        }
    }
    auto check = [&](uint16_t qid, bool sq) {
        const uint32_t index = 2u * qid + (sq ? 0 : 1);
        const uint32_t value = sq ? sq_doorbell(qid) : cq_doorbell(qid);
        if (value == 0 || value == stray_seen_[index]) return;
        stray_seen_[index] = value;
        trace::emit("nvme.stray_doorbell",
                    {{"controller", desc_.name}, {"qid", qid}, {"sq", sq}, {"value", value}});
        set_fatal();
    };
    for (uint16_t q : absent_sq) check(q, true);
    for (uint16_t q : absent_cq) check(q, false);
}

void NvmeController::power_loss() {
    for (auto& m : media_) m->discard_cache();
}

// The engine's pass: the admin queue, and each I/O queue that no other thread serves now.
bool NvmeController::poll_queues() {
    cq_stalled_.store(false);
    bool busy = false;
    std::vector<uint16_t> live;
    {
        std::lock_guard lock(mu_);
        for (uint16_t q = 0; q < sqs_.size(); ++q)
            if (sqs_[q].exists) live.push_back(q);
    }
    for (uint16_t q : live) {
        if (q == 0)
            busy |= service_sq(q);
        else
            serve_queue(q, &busy);
    }
    return busy;
}

// Serves the entries between the SQ head and the tail doorbell, as long as the SQ's CQ has
// room; a doorbell beyond the queue is a host error.
bool NvmeController::service_sq(uint16_t qid) {
    bool busy = false;
    for (;;) {
        Sq sq;
        {
            std::lock_guard lock(mu_);
            sq = sqs_[qid];
        }
        if (!sq.exists) return busy;
        const uint32_t tail = sq_doorbell(qid);
        if (tail >= sq.entries) {
            if (strict_.load()) set_fatal();
            return busy;
        }
        if (tail == sq.head) return busy;
        // Checked after the doorbell was read: a doorbell rung after a removal is ignored
        // even when the engine was already past its removal check.
        if (removed_.load()) return busy;
        {
            std::unique_lock lock(mu_);
            Cq& cq = cqs_[sq.cqid];
            uint32_t head = cq_doorbell(sq.cqid);
            if (head < cq.entries && (cq.tail + 1) % cq.entries == head) {
                // One entry always stays empty: a full CQ takes nothing more. The host's
                // next head doorbell serves the queue again; the doorbell is read once
                // more after the mark, so a head stored meanwhile is not missed.
                cq_stalled_.store(true);
                head = cq_doorbell(sq.cqid);
            }
            if (head >= cq.entries) {
                lock.unlock();  // set_fatal takes mu_
                if (strict_.load()) set_fatal();
                return busy;
            }
            cq.head = head;
            if ((cq.tail + 1) % cq.entries == cq.head) return busy;
        }
        NvmeCommand cmd;
        std::memcpy(cmd.dw, phys_.host(sq.base + uint64_t(sq.head) * 64), 64);
        const uint32_t new_head = (sq.head + 1) % sq.entries;
        {
            std::lock_guard lock(mu_);
            if (!sqs_[qid].exists) return busy;
            sqs_[qid].head = new_head;
        }
        bool never = false;
        uint64_t due_ns = 0;
        const uint64_t started_ns = clock::now_ns();
        const NvmeCompletion done = execute_from_queue(qid, cmd, &never, &due_ns);
        busy = true;
        {
            // Busy time runs from the fetch to the completion, a held-back one included.
            std::lock_guard lock(mu_);
            const uint64_t end_ns = std::max(due_ns, clock::now_ns());
            if (!never) counters_.count_busy(end_ns - started_ns);
            if (qid != 0 && (done.status >> 8) == 2) ++counters_.media_errors;
            health_dirty_ = true;
        }
        if (never) continue;
        if (due_ns) {
            std::lock_guard lock(mu_);
            deferred_.push_back({due_ns, qid, cmd.cid(), new_head, done});
            continue;
        }
        post_completion(qid, cmd.cid(), new_head, done);
    }
}

bool NvmeController::post_deferred() {
    std::vector<Deferred> due;
    {
        std::lock_guard lock(mu_);
        if (deferred_.empty()) return false;
        const uint64_t now = clock::now_ns();
        for (auto it = deferred_.begin(); it != deferred_.end();) {
            if (it->due_ns <= now) {
                due.push_back(*it);
                it = deferred_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& d : due) post_completion(d.sqid, d.cid, d.sqhd, d.completion);
    return !due.empty();
}

bool NvmeController::post_completion(uint16_t sqid, uint16_t cid, uint32_t sqhd,
                                     const NvmeCompletion& c) {
    // Waits for room in the CQ: a completion is never written into a full queue.
    for (;;) {
        if (stop_.load() || removed_.load()) return false;
        bool posted = false;
        uint64_t cq_base = 0;
        {
            std::lock_guard lock(mu_);
            if (!sqs_[sqid].exists) return false;
            Cq& cq = cqs_[sqs_[sqid].cqid];
            if (!cq.exists) return false;
            const uint32_t head = cq_doorbell(sqs_[sqid].cqid);
            if (head < cq.entries) cq.head = head;
            if ((cq.tail + 1) % cq.entries != cq.head) {
                uint32_t* entry =
                    reinterpret_cast<uint32_t*>(phys_.host(cq.base + uint64_t(cq.tail) * 16));
                entry[0] = c.dw0;
                entry[1] = 0;
                entry[2] = (sqhd & 0xFFFF) | uint32_t(sqid) << 16;
                const uint32_t dw3 = cid | uint32_t(cq.phase) << 16 | uint32_t(c.status) << 17;
                __atomic_store_n(&entry[3], dw3, __ATOMIC_RELEASE);
                if (++cq.tail == cq.entries) {
                    cq.tail = 0;
                    cq.phase = !cq.phase;
                }
                posted = true;
                cq_base = cq.base;
            }
        }
        if (posted) {
            // Announced after the lock is let go, so that the wake-ups of the blocks polling
            // the CQ (they see the completion at once) do not hold up the threads that serve
            // the controller's other queues.
            phys_.notify(cq_base);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

NvmeController::QueueInfo NvmeController::sq_info(uint16_t qid) const {
    std::lock_guard lock(mu_);
    if (qid >= sqs_.size() || !sqs_[qid].exists) return {};
    return {true, sqs_[qid].base, sqs_[qid].entries, sqs_[qid].cqid};
}

NvmeController::QueueInfo NvmeController::cq_info(uint16_t qid) const {
    std::lock_guard lock(mu_);
    if (qid >= cqs_.size() || !cqs_[qid].exists) return {};
    return {true, cqs_[qid].base, cqs_[qid].entries, 0};
}

int NvmeController::add_rule(NvmeCommandRule rule) {
    nlohmann::json match{{"controller", desc_.name}};
    if (rule.qid >= 0) match["qid"] = rule.qid;
    if (rule.opcode >= 0) match["opcode"] = rule.opcode;
    if (rule.lba_first != 0 || rule.lba_last != ~uint64_t(0))
        match["lba"] = nlohmann::json::array({rule.lba_first, rule.lba_last});
    nlohmann::json action;
    switch (rule.action) {
        case NvmeCommandRule::Action::kStatus:
            action = {{"status", {{"sct", rule.status >> 8 & 7}, {"sc", rule.status & 0xFF}}}};
            break;
        case NvmeCommandRule::Action::kDelay:
            action = {{"delay", rule.delay_ms}};
            break;
        case NvmeCommandRule::Action::kNeverComplete:
            action = "never_complete";
            break;
    }
    const int id = faults::add({{"point", rule.qid < 0    ? "nvme.*"
                                          : rule.qid == 0 ? "nvme.admin"
                                                          : "nvme.io"},
                                {"match", match},
                                {"nth", rule.skip + 1},
                                {"count", rule.count < 0 ? 0 : rule.count},
                                {"action", action}});
    std::lock_guard lock(mu_);
    rule_ids_.push_back(id);
    return id;
}

void NvmeController::clear_rules() {
    std::vector<int> ids;
    {
        std::lock_guard lock(mu_);
        ids.swap(rule_ids_);
    }
    for (int id : ids) faults::remove(id);
}

void NvmeController::set_smart_byte(uint16_t offset, uint8_t value) {
    std::lock_guard lock(mu_);
    smart_bytes_[offset] = value;
}

NvmeHealthCounters NvmeController::counters() const {
    std::lock_guard lock(mu_);
    return counters_;
}

uint64_t NvmeController::allocated_bytes(uint32_t nsid) const {
    NvmeNamespaceMedia* m = media(nsid);
    return m ? m->allocated_bytes() : 0;
}

NvmeNamespaceMedia* NvmeController::media(uint32_t nsid) const {
    for (size_t i = 0; i < desc_.namespaces.size(); ++i)
        if (desc_.namespaces[i].nsid == nsid) return media_[i].get();
    return nullptr;
}

}  // namespace lumra::sim
