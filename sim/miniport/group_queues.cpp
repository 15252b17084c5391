#include "group_queues.h"

#include <pthread.h>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "lumrasim/clock.h"
#include "lumrasim/nvme_status.h"
#include "lumrasim/processor.h"
#include "lumrasim/sim_phys.h"
#include "lumrasim/spin_help.h"
#include "lumrasim/trace.h"

namespace lumra::sim {
namespace {

constexpr uint8_t kFlush = 0x00, kWrite = 0x01, kRead = 0x02, kWriteZeroes = 0x08,
                  kDatasetManagement = 0x09;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorDeviceNotConnected = 1167;
// How long a submitter watches for its answer before it sleeps (a 128 KiB write to a drive
// on the page cache takes some tens of microseconds).
constexpr uint64_t kSpinForAnswerNs = 200000;
// The poller's longest sleep while answers are due, and once none has been due for
// kPollerRestAfterNs.
constexpr auto kPollerDue = std::chrono::microseconds(500);
constexpr auto kPollerRest = std::chrono::milliseconds(100);
constexpr uint64_t kPollerRestAfterNs = 100000000;

// Write data go to the staging pages with stores that bypass the cache: the pages are read
// next by the drive's side on another core, and ordinary stores would first fetch every line
// back from that core's cache (the pool hands out the pages freed last).
void stream_page(uint8_t* to, const uint8_t* from) {
#if defined(__SSE2__)
    if (reinterpret_cast<uintptr_t>(to) % 16 != 0) {
        std::memcpy(to, from, 4096);
        return;
    }
    auto* d = reinterpret_cast<__m128i*>(to);
    const auto* s = reinterpret_cast<const __m128i*>(from);
    for (int i = 0; i < 4096 / 16; i += 4) {
        const __m128i a = _mm_loadu_si128(s + i), b = _mm_loadu_si128(s + i + 1),
                      c = _mm_loadu_si128(s + i + 2), e = _mm_loadu_si128(s + i + 3);
        _mm_stream_si128(d + i, a);
        _mm_stream_si128(d + i + 1, b);
        _mm_stream_si128(d + i + 2, c);
        _mm_stream_si128(d + i + 3, e);
    }
#else
    std::memcpy(to, from, 4096);
#endif
}

// Orders the streamed stores before the posting that hands the pages to the GPU side.
void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace

StagingPages::StagingPages(uint64_t first_page_phys, uint32_t pages)
    : first_(first_page_phys), count_(pages) {
    free_.reserve(pages);
    for (uint32_t i = pages; i-- > 0;) free_.push_back(first_ + 4096ull * i);
}

std::vector<uint64_t> StagingPages::take(uint32_t count, uint64_t deadline_ns,
                                         const std::function<bool()>& cancelled, uint32_t* error) {
    *error = 0;
    if (count > count_) {
        *error = kErrorIoDevice;
        return {};
    }
    std::unique_lock lock(mu_);
    bool waited = false;
    while (free_.size() < count) {
        if (cancelled()) {
            *error = kErrorDeviceNotConnected;
            return {};
        }
        if (!waited) {
            trace::emit("miniport.staging_wait", {{"pages", count}, {"free", free_.size()}});
            waited = true;
        }
        if (!deadline_ns) {
            cv_.wait(lock);
        } else if (clock::wait_until(cv_, lock, deadline_ns) == std::cv_status::timeout &&
                   free_.size() < count) {
            *error = kErrorIoDevice;
            return {};
        }
    }
    std::vector<uint64_t> out(free_.end() - count, free_.end());
    free_.resize(free_.size() - count);
    return out;
}

std::vector<uint64_t> StagingPages::try_take(uint32_t count) {
    std::lock_guard lock(mu_);
    if (count > free_.size()) return {};
    std::vector<uint64_t> out(free_.end() - count, free_.end());
    free_.resize(free_.size() - count);
    return out;
}

void StagingPages::interrupt() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
}

void StagingPages::give(const std::vector<uint64_t>& pages) {
    {
        std::lock_guard lock(mu_);
        free_.insert(free_.end(), pages.begin(), pages.end());
    }
    cv_.notify_all();
}

uint32_t StagingPages::free_pages() const {
    std::lock_guard lock(mu_);
    return uint32_t(free_.size());
}

bool StagingPages::owns(uint64_t phys) const {
    return phys >= first_ && phys < first_ + 4096ull * count_;
}

GroupQueues::GroupQueues(SimPhys& phys, StagingPages& staging, GroupQueueLayout layout,
                         std::function<void()> on_activity)
    : phys_(phys),
      staging_(staging),
      layout_(std::move(layout)),
      on_activity_(std::move(on_activity)),
      wake_(phys, kPollerDue) {
    queues_.resize(layout_.queues + 1);
    {
        std::lock_guard lock(mu_);
        zero_buffers_locked();
    }
    // The CQ buffers usually lie back to back: one watch per run of them keeps the list that
    // every notify walks short.
    for (int q = 1; q <= layout_.queues;) {
        const uint64_t base = layout_.cq(q);
        uint64_t bytes = kEntries * 16;
        for (++q; q <= layout_.queues && layout_.cq(q) == base + bytes; ++q) bytes += kEntries * 16;
        wake_.watch(base, bytes, [this] { return poll_inline(); });
    }
    poller_ = std::thread([this] { poll_loop(); });
}

GroupQueues::~GroupQueues() { stop(); }

void GroupQueues::stop() {
    std::lock_guard joiner(stop_mu_);
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    stopping_ = true;
    staging_.interrupt();
    notify_everyone();
    wake_.wake();
    if (poller_.joinable()) poller_.join();
}

void GroupQueues::zero_buffers_locked() {
    for (int q = 1; q <= layout_.queues; ++q) {
        std::memset(phys_.host(layout_.sq(q)), 0, kEntries * 64);
        std::memset(phys_.host(layout_.cq(q)), 0, kEntries * 16);
    }
    std::memset(phys_.host(layout_.doorbell_page), 0, 4096);
}

bool GroupQueues::writes_data(uint8_t opcode) const {
    return opcode == kWrite || opcode == kWriteZeroes || opcode == kDatasetManagement;
}

bool GroupQueues::cancelled(uint32_t vd_id) const {
    return stopping_.load() || (vd_id < 64 && (closed_mask_.load() >> vd_id & 1));
}

void GroupQueues::protocol_error_locked(const char* rule, int qid, nlohmann::json detail) {
    ++protocol_errors_;
    detail["rule"] = rule;
    detail["dg_id"] = layout_.dg_id;
    detail["qid"] = qid;
    trace::emit("miniport.gpu_protocol", std::move(detail));
}

uint32_t GroupQueues::submit(uint32_t vd_id, uint8_t opcode, uint64_t group_slba, uint32_t blocks,
                             uint8_t* data) {
    const Piece piece{group_slba, blocks, data};
    return submit_pieces(vd_id, opcode, &piece, 1, nullptr);
}

// Staging pages of a request: its data pages and, beyond two, one for the PRP list.
uint32_t GroupQueues::pages_needed(const Request& r) {
    const bool moves_data = r.opcode == kRead || r.opcode == kWrite;
    return moves_data ? r.blocks + (r.blocks > 2 ? 1 : 0) : r.opcode == kDatasetManagement ? 1 : 0;
}

uint32_t GroupQueues::take_pages(const Request& r, bool wait, std::vector<uint64_t>* pages) {
    const uint32_t count = pages_needed(r);
    if (count == 0) return 0;
    if (!wait) {
        *pages = staging_.try_take(count);
        return 0;
    }
    // The wait for pages that other commands hold is bounded like the command itself.
    uint64_t deadline_ns = 0;
    if (const uint32_t ms = timeout_ms_.load())
        deadline_ns = clock::now_ns() + uint64_t(ms) * 1000000;
    uint32_t error = 0;
    *pages = staging_.take(
        count, deadline_ns, [&] { return cancelled(r.vd_id); }, &error);
    if (error == kErrorIoDevice) {
        std::lock_guard lock(mu_);
        protocol_error_locked(
            "staging", 0,
            {{"pages", count},
             {"capacity", staging_.capacity()},
             {"why", count > staging_.capacity() ? "more than the pool" : "time-out"}});
    }
    return error;
}

void GroupQueues::stage_in(Request& r, const uint8_t* data) {
    if (r.opcode == kWrite) {
        for (uint32_t i = 0; i < r.blocks; ++i) stream_page(phys_.host(r.pages[i]), data + 4096ull * i);
        stream_fence();
    } else if (r.opcode == kDatasetManagement) {
        uint8_t range[16] = {};
        std::memcpy(range + 4, &r.blocks, 4);
        std::memcpy(range + 8, &r.slba, 8);
        std::memset(phys_.host(r.pages[0]), 0, 4096);
        std::memcpy(phys_.host(r.pages[0]), range, 16);
    }
}

// Where one request stands after its submitter looked at it under mu_: finished (`*result`
// set), posted now, or still waiting.
GroupQueues::Look GroupQueues::look_locked(Slot& s, uint32_t* result) {
    Request& r = s.r;
    const bool gone = closed_vds_.count(r.vd_id) != 0;
    const bool open = gate_open_ && open_vds_.count(r.vd_id) != 0;
    if (r.done) {
        *result = r.abandoned ? kErrorDeviceNotConnected
                  : r.refused ? kErrorIoDevice
                              : nvme_status_to_win32(r.status);
        return Look::kFinished;
    }
    if (!r.posted && (gone || stop_)) {
        *result = kErrorDeviceNotConnected;
        return Look::kFinished;
    }
    if (r.posted && stop_) {
        // Nobody consumes the answer any more; the pages stay with the command.
        queues_[r.qid].outstanding.erase(r.cid);
        unpost_locked(r);
        --in_flight_;
        r.pages.clear();
        *result = kErrorDeviceNotConnected;
        return Look::kFinished;
    }
    if (!r.posted && open) {
        if (read_only_ && writes_data(r.opcode)) {
            *result = kErrorWriteProtect;
            return Look::kFinished;
        }
        // The queue of the processor the submitter runs on, as the driver's.
        const int qid = current_processor(layout_.queues) + 1;
        Queue& q = queues_[qid];
        if ((q.sq_tail + 1) % kEntries != q.sq_head) {
            // The time is taken before the command is posted: once posted, the GPU side (and
            // a test that moves the sim clock on what it saw) may act before this thread runs on.
            s.posted_ns = clock::now_ns();
            post_locked(r, qid);
            return Look::kPosted;
        }
    }
    if (const uint64_t deadline = deadline_locked(s);
        r.posted && deadline != UINT64_MAX && clock::now_ns() >= deadline) {
        // The CID stays taken and the pages stay with the command until its late CQE is
        // consumed: the GPU side may still write them.
        Queue& q = queues_[r.qid];
        q.outstanding.erase(r.cid);
        unpost_locked(r);
        q.lost[r.cid] = std::move(r.pages);
        r.pages.clear();
        --in_flight_;
        ++lost_;
        trace::emit("miniport.vd_timeout",
                    {{"dg_id", layout_.dg_id}, {"qid", r.qid}, {"cid", r.cid}});
        *result = kErrorIoDevice;
        return Look::kFinished;
    }
    return Look::kWaiting;
}

// The time-out counts in sim time from the latest posting: time held at a gate is not the
// GPU's. The limit is read at every wake, so one set while the request waits applies to it too.
uint64_t GroupQueues::deadline_locked(const Slot& s) const {
    const uint32_t ms = timeout_ms_.load(std::memory_order_relaxed);
    return ms && s.r.posted ? s.posted_ns + uint64_t(ms) * 1000000 : UINT64_MAX;
}

// Counted as held whenever it waits unposted; the count is exact once the submitter has seen
// the latest gate change.
void GroupQueues::mark_held_locked(Request& r, bool held) {
    if (r.held != held) held_ += held ? 1 : -1;
    r.held = held;
}

// Rings the GPU side after a posting: polling blocks see the new tail, and a 0 -> 1 change of
// work_pending tells stopped kernels to look again. Called without mu_, which the GPU side's
// CQ stores take to consume their entries at once.
void GroupQueues::announce_posted() {
    phys_.notify(layout_.doorbell_page);
    uint64_t* pending = reinterpret_cast<uint64_t*>(phys_.host(layout_.ipc_page));
    // Sequentially consistent: the GPU's coordinator stores 0, fences and looks at the tails
    // again, and of the two one must see the other's store (the tail or this 1).
    if (__atomic_exchange_n(pending, uint64_t(1), __ATOMIC_SEQ_CST) == 0 && on_activity_)
        on_activity_();
}

uint32_t GroupQueues::submit_pieces(uint32_t vd_id, uint8_t opcode, const Piece* pieces, size_t n,
                                    size_t* succeeded) {
    // Each piece goes out as soon as its data are staged, as a miniport with a deep queue posts
    // them: the GPU side works on the first while the next ones are copied. Each holds its
    // staging pages until its answer. When the pool runs short, the pieces in flight finish
    // first and lend theirs; a request that has none in flight waits for pages as one alone.
    std::vector<uint32_t> results(n, 0);
    std::list<Slot> active;  // stable addresses: the queues' outstanding maps point into them
    std::vector<Slot*> finished;
    const unsigned slot = wait_slot();
    Waiter waiter;
    size_t next = 0;
    bool failed = false;
    bool unannounced = false;  // posted, the GPU side not told yet
    // Under mu_: looks at one request, posting it when it may go; true if it was posted now.
    auto look = [&](Slot& s) {
        uint32_t result = 0;
        const Look l = look_locked(s, &result);
        if (l == Look::kFinished) {
            s.finished = true;
            s.result = result;
            mark_held_locked(s.r, false);
            finished.push_back(&s);
            return false;
        }
        mark_held_locked(s.r, !s.r.posted);
        return l == Look::kPosted;
    };
    for (;;) {
        while (next < n && !failed) {
            Slot probe;
            probe.r = Request{vd_id, opcode, pieces[next].slba, pieces[next].blocks, {}};
            probe.r.wait_slot = slot;
            probe.r.waiter = &waiter;
            const bool wait = active.empty();
            if (uint32_t err = take_pages(probe.r, wait, &probe.r.pages)) {
                results[next++] = err;
                failed = true;
                break;
            }
            if (!wait && probe.r.pages.empty() && pages_needed(probe.r) != 0) break;
            stage_in(probe.r, pieces[next].data);
            probe.piece = next++;
            Slot& s = active.emplace_back(std::move(probe));
            {
                std::lock_guard lock(mu_);
                unannounced = look(s) || unannounced;
            }
            // Announced before the next piece's data are copied; pieces without data to copy
            // (reads) are announced together.
            if (unannounced && (opcode == kWrite || next == n)) {
                announce_posted();
                unannounced = false;
            }
            // A piece refused at once (a closed gate for good, a read-only group) ends the
            // staging of the rest: the request fails with the first error anyway.
            if (s.finished && s.result != 0) failed = true;
        }
        if (unannounced) {
            announce_posted();
            unannounced = false;
        }
        if (active.empty()) break;

        bool spun = false;
        {
            std::unique_lock lock(mu_);
            for (;;) {
                bool posted_any = false;
                for (Slot& s : active)
                    if (!s.finished) posted_any = look(s) || posted_any;
                if (posted_any) {
                    lock.unlock();
                    announce_posted();
                    lock.lock();
                    continue;
                }
                // Pieces still to stage wait for the pages of each answer, and a read copies
                // out each piece answered while the others are still served; else the last
                // one is what the request waits for (pieces held unposted give back the pages
                // of those answered at once).
                const bool to_stage = next < n && !failed;
                const bool each = to_stage || opcode == kRead;
                if (!finished.empty() && (each || waiter.unanswered == 0)) break;
                waiter.each = each;
                // The answer mostly comes within the drive's time for the command: while the
                // host has idle cores, the submitter watches for it on its core for a while
                // before it sleeps, which spares both sides a wake-up.
                if (!spun && spin::spin_pays()) {
                    spun = true;
                    const uint32_t seen = answers_[slot].load(std::memory_order_acquire);
                    lock.unlock();
                    spin::spin_until_helping(
                        [&] { return answers_[slot].load(std::memory_order_acquire) != seen; },
                        spin::host_ns() + kSpinForAnswerNs);
                    lock.lock();
                    continue;
                }
                rouse_poller();
                uint64_t deadline = UINT64_MAX;
                for (const Slot& s : active)
                    if (!s.finished) deadline = std::min(deadline, deadline_locked(s));
                std::condition_variable& cv = answer_cv_[slot];
                const std::cv_status woke = deadline != UINT64_MAX
                                                ? clock::wait_until(cv, lock, deadline)
                                                : cv.wait_for(lock, std::chrono::milliseconds(100));
                if (woke == std::cv_status::timeout) {
                    ++answer_waits_timed_out_;
                    // An answer consumed meanwhile that was to wake this submitter and did not:
                    // a lost wake-up.
                    const bool wakes = waiter.unanswered == 0 || waiter.each;
                    if (wakes && std::any_of(active.begin(), active.end(),
                                             [](const Slot& s) { return !s.finished && s.r.done; }))
                        ++answers_missed_;
                }
            }
        }
        for (Slot* s : finished) {
            Request& r = s->r;
            if (s->result == 0 && opcode == kRead)
                for (uint32_t i = 0; i < r.blocks; ++i)
                    std::memcpy(pieces[s->piece].data + 4096ull * i, phys_.host(r.pages[i]), 4096);
            if (!r.pages.empty()) staging_.give(r.pages);
            r.pages.clear();
            results[s->piece] = s->result;
            if (s->result != 0) failed = true;
        }
        finished.clear();
        active.remove_if([](const Slot& s) { return s.finished; });
    }
    size_t ok = 0;
    while (ok < next && results[ok] == 0) ++ok;
    if (succeeded) *succeeded = ok;
    for (size_t i = 0; i < next; ++i)
        if (results[i] != 0) return results[i];
    return 0;
}

void GroupQueues::unpost_locked(Request& r) {
    if (r.waiter) --r.waiter->unanswered;
}

void GroupQueues::post_locked(Request& r, int qid) {
    Queue& q = queues_[qid];
    uint16_t cid = q.next_cid;
    while (q.outstanding.count(cid) || q.lost.count(cid)) ++cid;
    q.next_cid = uint16_t(cid + 1);

    uint32_t sqe[16] = {};
    sqe[0] = r.opcode | uint32_t(cid) << 16;
    sqe[1] = (layout_.dg_id << 16 | r.vd_id) + 1;
    uint64_t prp1 = 0, prp2 = 0;
    if (!r.pages.empty()) prp1 = r.pages[0];
    if (r.opcode == kRead || r.opcode == kWrite) {
        if (r.blocks == 2) prp2 = r.pages[1];
        if (r.blocks > 2) {
            const uint64_t list = r.pages.back();
            // At most 511 entries (the transfer limit is 2 MiB): the list fits its page.
            std::memcpy(phys_.host(list), &r.pages[1], 8ull * (r.blocks - 1));
            prp2 = list;
        }
    }
    sqe[6] = uint32_t(prp1), sqe[7] = uint32_t(prp1 >> 32);
    sqe[8] = uint32_t(prp2), sqe[9] = uint32_t(prp2 >> 32);
    if (r.opcode == kDatasetManagement) {
        sqe[10] = 0;  // one range
        sqe[11] = 1u << 2;
    } else if (r.opcode != kFlush) {
        sqe[10] = uint32_t(r.slba), sqe[11] = uint32_t(r.slba >> 32);
        sqe[12] = (r.blocks - 1) & 0xFFFF;
    }
    std::memcpy(phys_.host(layout_.sq(qid) + uint64_t(q.sq_tail) * 64), sqe, 64);
    q.sq_tail = (q.sq_tail + 1) % kEntries;
    __atomic_store_n(reinterpret_cast<uint32_t*>(phys_.host(layout_.doorbell_page + 8ull * qid)),
                     q.sq_tail, __ATOMIC_RELEASE);
    q.outstanding[cid] = &r;
    if (r.waiter) ++r.waiter->unanswered;
    r.posted = true;
    r.qid = qid;
    r.cid = cid;
    ++total_;
    ++in_flight_;
}

// The GPU side announces its CQ stores and they are consumed on its thread (poll_inline): the
// poller only finds stores nobody announced. It looks every few hundred microseconds while
// answers are due, and rests longer once none has been due for a while; a submitter that
// sleeps for its answer wakes a resting poller first.
void GroupQueues::poll_loop() {
    pthread_setname_np(pthread_self(), "miniport-dgq");
    uint64_t due_at_ns = spin::host_ns();  // when an answer was last due
    for (;;) {
        // Resting is announced before the look at what is due: a submitter that posts after
        // the look sees it when it goes to sleep (both under mu_).
        poller_resting_.store(spin::host_ns() - due_at_ns > kPollerRestAfterNs);
        bool due;
        {
            std::lock_guard lock(mu_);
            if (stop_) return;
            due = in_flight_ > 0 || lost_ > 0;
        }
        if (due) {
            poller_resting_.store(false);
            due_at_ns = spin::host_ns();
        }
        if (poll_once())
            wake_.busy();
        else if (poller_resting_.load())
            wake_.pause(kPollerRest);
        else
            wake_.pause();
    }
}

// Before a submitter (or close_vd) sleeps for answers: a resting poller is woken to look
// often again, in case the GPU side does not announce its store.
void GroupQueues::rouse_poller() {
    if (poller_resting_.load()) wake_.wake();
}

bool GroupQueues::poll_once() {
    bool any;
    uint32_t answered;
    {
        std::lock_guard lock(mu_);
        any = poll_locked(&answers_by_poller_);
        answered = std::exchange(answered_slots_, 0);
    }
    if (any) notify_answered(answered);
    return any;
}

// Each submitter sleeps on the slot of its thread: a CQE wakes the submitter of its request
// (and the few that share its slot), not every one of them. Threads take the slots in turn,
// so that up to kWaitSlots submitters at a time have one each: two that share one wake each
// other for nothing, and a broadcast to a condition variable whose last woken waiter has not
// run yet waits for it (on a loaded host, for a whole time slice of the GPU side's thread).
unsigned GroupQueues::wait_slot() {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % kWaitSlots;
    return slot;
}

void GroupQueues::notify_answered(uint32_t slots) {
    for (unsigned i = 0; i < kWaitSlots; ++i)
        if (slots >> i & 1) answer_cv_[i].notify_all();
    cv_.notify_all();  // close_vd waits for the answers of its VD
}

void GroupQueues::notify_everyone() {
    for (auto& cv : answer_cv_) cv.notify_all();
    cv_.notify_all();
}

// On the thread that announced a CQ store (a GPU block's): the CQEs are consumed at once, which
// spares the submitter the poller's wake-up. It may wait for mu_: nothing announces a store
// while it holds mu_ (submitters ring the GPU side's doorbell after they let it go).
bool GroupQueues::poll_inline() {
    std::unique_lock lock(mu_);
    if (stop_) return true;
    const bool any = poll_locked(&answers_inline_);
    const uint32_t answered = std::exchange(answered_slots_, 0);
    lock.unlock();
    if (any) notify_answered(answered);
    return true;
}

bool GroupQueues::poll_locked(int64_t* consumed) {
    bool any = false;
    for (int qid = 1; qid <= layout_.queues; ++qid) {
        Queue& q = queues_[qid];
        bool batch = false;
        for (;;) {
            const uint32_t* e = reinterpret_cast<const uint32_t*>(
                phys_.host(layout_.cq(qid) + uint64_t(q.cq_head) * 16));
            const uint32_t dw3 = __atomic_load_n(&e[3], __ATOMIC_ACQUIRE);
            const uint16_t cid = uint16_t(dw3);
            const char* broken = nullptr;
            const bool old_phase = bool((dw3 >> 16) & 1) != q.phase;
            // The entry left from the last lap; anything else in the old phase is a new one
            // written without the flip.
            if (old_phase && dw3 == q.consumed_dw3[q.cq_head]) break;
            if (old_phase) broken = "phase";
            const uint32_t dw2 = e[2];
            const uint32_t sqhd = dw2 & 0xFFFF, sqid = dw2 >> 16;
            auto it = q.outstanding.find(cid);
            auto lost = q.lost.find(cid);
            // The SQHD may only move forward over entries this side posted.
            const uint32_t moved = (sqhd + kEntries - q.sq_head) % kEntries;
            const uint32_t posted = (q.sq_tail + kEntries - q.sq_head) % kEntries;
            if (!broken && sqid != uint32_t(qid)) {
                broken = "sqid";
            } else if (!broken && (sqhd >= kEntries || moved > posted)) {
                broken = "sqhd";
            } else if (!broken && it == q.outstanding.end() && lost == q.lost.end()) {
                broken = "cid";
            }
            if (!broken) q.sq_head = sqhd;
            if (it != q.outstanding.end()) {
                Request& r = *it->second;
                r.status = uint16_t((dw3 >> 17) & 0x7FF);
                r.refused = broken != nullptr;
                r.done = true;
                unpost_locked(r);
                // A submitter whose other pieces are still out sleeps on until the last answer.
                if (!r.waiter || r.waiter->unanswered == 0 || r.waiter->each) {
                    answered_slots_ |= 1u << r.wait_slot;
                    answers_[r.wait_slot].fetch_add(1, std::memory_order_release);
                }
                q.outstanding.erase(it);
                --in_flight_;
            } else if (lost != q.lost.end()) {
                // The answer to a request that already failed at its time-out.
                staging_.give(lost->second);
                q.lost.erase(lost);
                --lost_;
                trace::emit("miniport.late_cqe",
                            {{"dg_id", layout_.dg_id}, {"qid", qid}, {"cid", cid}});
            }
            if (broken) {
                // Built only for a broken entry: every CQE passes here.
                nlohmann::json detail{{"cid", cid}, {"slot", q.cq_head}};
                if (old_phase) {
                    detail["phase"] = (dw3 >> 16) & 1;
                } else if (broken == std::string_view("sqid")) {
                    detail["sqid"] = sqid;
                } else if (broken == std::string_view("sqhd")) {
                    detail["sqhd"] = sqhd;
                    detail["head"] = q.sq_head;
                    detail["tail"] = q.sq_tail;
                }
                protocol_error_locked(broken, qid, std::move(detail));
            }
            q.consumed_dw3[q.cq_head] = dw3;
            if (++q.cq_head == kEntries) q.cq_head = 0, q.phase = !q.phase;
            ++*consumed;
            batch = true;
        }
        if (batch) {
            __atomic_store_n(
                reinterpret_cast<uint32_t*>(phys_.host(layout_.doorbell_page + 8ull * qid + 4)),
                q.cq_head, __ATOMIC_RELEASE);
            any = true;
        }
    }
    return any;
}

void GroupQueues::reset() {
    {
        std::lock_guard lock(mu_);
        // Commands the GPU had not answered go back to their submitters, who post them
        // again with new CIDs once the group resumes.
        for (auto& q : queues_) {
            for (auto& [cid, r] : q.outstanding) {
                r->posted = false;
                unpost_locked(*r);
                --in_flight_;
            }
            // The GPU side starts over too: no late answer can come any more.
            for (auto& [cid, pages] : q.lost) staging_.give(pages);
            lost_ -= int32_t(q.lost.size());
            q = Queue{};
        }
        gate_open_ = false;
        ++resets_;
        zero_buffers_locked();
    }
    notify_everyone();
}

void GroupQueues::resume(bool read_only) {
    {
        std::lock_guard lock(mu_);
        gate_open_ = true;
        read_only_ = read_only;
    }
    notify_everyone();
}

void GroupQueues::open_vd(uint32_t vd_id) {
    {
        std::lock_guard lock(mu_);
        open_vds_.insert(vd_id);
        closed_vds_.erase(vd_id);
        if (vd_id < 64) closed_mask_ &= ~(uint64_t(1) << vd_id);
    }
    notify_everyone();
}

void GroupQueues::close_vd(uint32_t vd_id) {
    std::unique_lock lock(mu_);
    closed_vds_.insert(vd_id);
    open_vds_.erase(vd_id);
    if (vd_id < 64) closed_mask_ |= uint64_t(1) << vd_id;
    notify_everyone();
    staging_.interrupt();
    // Requests in flight finish first, for as long as the VD's time-out allows in sim time
    // (30 s without one). Those the GPU side still has not answered then are given up as at
    // a time-out: their CIDs and pages stay taken until a late answer or a group reset.
    auto busy = [&] {
        for (const auto& q : queues_)
            for (const auto& [cid, r] : q.outstanding)
                if (r->vd_id == vd_id) return true;
        return false;
    };
    const uint32_t ms = timeout_ms_.load();
    const uint64_t limit_ms = ms ? ms : 30000;
    rouse_poller();
    if (clock::wait_until(cv_, lock, clock::now_ns() + limit_ms * 1000000,
                          [&] { return !busy() || stop_; }))
        return;
    for (int qid = 1; qid <= layout_.queues; ++qid) {
        Queue& q = queues_[qid];
        for (auto it = q.outstanding.begin(); it != q.outstanding.end();) {
            Request& r = *it->second;
            if (r.vd_id != vd_id) {
                ++it;
                continue;
            }
            q.lost[r.cid] = std::move(r.pages);
            r.pages.clear();
            r.abandoned = true;
            r.done = true;
            unpost_locked(r);
            --in_flight_;
            ++lost_;
            trace::emit("miniport.vd_close_timeout",
                        {{"dg_id", layout_.dg_id}, {"vd_id", vd_id}, {"qid", qid}, {"cid", r.cid}});
            it = q.outstanding.erase(it);
        }
    }
    notify_everyone();
}

bool GroupQueues::has_outstanding() const {
    std::lock_guard lock(mu_);
    return in_flight_ > 0;
}

int GroupQueues::resets() const {
    std::lock_guard lock(mu_);
    return resets_;
}

int32_t GroupQueues::total_posted() const {
    std::lock_guard lock(mu_);
    return total_;
}

int32_t GroupQueues::in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_;
}

int32_t GroupQueues::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

void GroupQueues::set_timeout_ms(uint32_t ms) {
    {
        std::lock_guard lock(mu_);
        timeout_ms_ = ms;
    }
    notify_everyone();
}

int32_t GroupQueues::protocol_errors() const {
    std::lock_guard lock(mu_);
    return protocol_errors_;
}

int32_t GroupQueues::lost() const {
    std::lock_guard lock(mu_);
    return lost_;
}

GroupQueues::AnswerStats GroupQueues::answer_stats() const {
    std::lock_guard lock(mu_);
    return {answers_inline_, answers_by_poller_, answer_waits_timed_out_, answers_missed_};
}

}  // namespace lumra::sim
