// The queues of one drive group between the miniport and the GPU kernels: the miniport
// produces SQEs and consumes CQEs; the GPU side does the opposite. Requests of the group's
// VD disks wait here behind the VD and group gates and are re-posted after a group reset.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "poll_wake.h"

namespace lumra::sim {

class SimPhys;

// Pages of the kernel pool that belong to the miniport (staging and PRP lists).
class StagingPages {
  public:
    StagingPages(uint64_t first_page_phys, uint32_t pages);
    // Waits until `count` pages are free and returns their physical addresses. Returns none
    // and sets `*error` when the pool can never hold that many (ERROR_IO_DEVICE), when the
    // sim-time deadline passes first (ERROR_IO_DEVICE; 0 waits without a deadline), or when
    // `cancelled` turns true (ERROR_DEVICE_NOT_CONNECTED). `cancelled` runs under the pool's
    // lock and must only read atomics.
    std::vector<uint64_t> take(uint32_t count, uint64_t deadline_ns,
                               const std::function<bool()>& cancelled, uint32_t* error);
    // The pages if `count` are free now, else none.
    std::vector<uint64_t> try_take(uint32_t count);
    void give(const std::vector<uint64_t>& pages);
    // Wakes every waiting take() to look at its `cancelled` again.
    void interrupt();
    bool owns(uint64_t phys) const;
    uint32_t free_pages() const;
    uint32_t capacity() const { return count_; }

  private:
    const uint64_t first_;
    const uint32_t count_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<uint64_t> free_;  // guarded by mu_
};

struct GroupQueueLayout {
    uint32_t dg_id = 0;
    int queues = 4;                     // C
    std::function<uint64_t(int q)> sq;  // base of SQ q (1024 x 64 B)
    std::function<uint64_t(int q)> cq;  // base of CQ q (1024 x 16 B)
    uint64_t doorbell_page = 0;
    uint64_t ipc_page = 0;
};

class GroupQueues {
  public:
    static constexpr uint32_t kEntries = 1024;

    GroupQueues(SimPhys& phys, StagingPages& staging, GroupQueueLayout layout,
                std::function<void()> on_activity);
    ~GroupQueues();

    // One disk request, split already to the VD's max transfer. `data` is the caller's
    // buffer (blocks x 4096 bytes; the 16-byte range for deallocation is built here).
    // Returns a Win32 error.
    uint32_t submit(uint32_t vd_id, uint8_t opcode, uint64_t group_slba, uint32_t blocks,
                    uint8_t* data);
    // One piece of a disk request: group blocks and the caller's buffer for them.
    struct Piece {
        uint64_t slba;
        uint32_t blocks;
        uint8_t* data;
    };
    // The pieces of one disk request, posted together and completed when all are answered.
    // Returns the Win32 error of the first piece that failed; `*succeeded` (if given) is the
    // number of pieces from the first on that succeeded.
    uint32_t submit_pieces(uint32_t vd_id, uint8_t opcode, const Piece* pieces, size_t n,
                           size_t* succeeded);

    // Stops the poller; requests still waiting fail with ERROR_DEVICE_NOT_CONNECTED (1167).
    void stop();
    void reset();                   // IOCTL_DG_RESET
    void resume(bool read_only);    // IOCTL_DG_RESUME
    void open_vd(uint32_t vd_id);   // first IOCTL_VD_RESUME
    void close_vd(uint32_t vd_id);  // IOCTL_VD_DESTROY: held requests fail with 1167
    bool has_outstanding() const;
    int resets() const;
    int32_t total_posted() const;
    int32_t in_flight() const;
    // Requests waiting at a gate or for room in their queue, not posted.
    int32_t held() const;
    // Sim-time limit of a posted request, after which it fails with ERROR_IO_DEVICE (1117);
    // 0 (the default) waits for ever.
    void set_timeout_ms(uint32_t ms);
    // Timed-out commands whose late CQE has not come yet.
    int32_t lost() const;
    // CQEs of the GPU side that broke the protocol (a CID that names no outstanding command, a
    // wrong SQID, an SQHD outside the consumed part of the SQ, a CQE written without the phase
    // flip) and requests refused for staging pages they could never get. Each is traced as
    // "miniport.gpu_protocol" with its rule, and the request such a CQE names fails with
    // ERROR_IO_DEVICE (1117).
    int32_t protocol_errors() const;
    // The poller sleeps long: no answer was due for a while (a submitter that sleeps for its
    // answer wakes it).
    bool poller_resting() const { return poller_resting_.load(); }
    // How the GPU side's answers were found, and how submitters' sleeps for them ended.
    struct AnswerStats {
        int64_t inline_ = 0;          // consumed on the thread that announced the CQ store
        int64_t by_poller = 0;        // found by the poller's look: announced late or not at all
        int64_t waits_timed_out = 0;  // submitter sleeps that ended at their time-out
        int64_t missed = 0;           // of those, with an answer consumed meanwhile: a lost wake-up
    };
    AnswerStats answer_stats() const;

  private:
    // What the submitter of one disk request waits for, shared by its pieces (guarded by mu_).
    struct Waiter {
        int unanswered = 0;  // its pieces posted and not answered yet
        // It has pieces still to stage, which need the pages of those answered: every answer
        // wakes it. Otherwise only the last one does, so that a request of several pieces
        // costs its submitter one sleep.
        bool each = false;
    };
    struct Request {
        uint32_t vd_id;
        uint8_t opcode;
        uint64_t slba;
        uint32_t blocks;
        std::vector<uint64_t> pages;  // staging pages; the last one is the PRP list when used
        bool posted = false;
        bool done = false;
        bool abandoned = false;
        bool held = false;
        bool refused = false;  // its CQE broke the protocol
        uint16_t status = 0;
        int qid = 0;
        uint16_t cid = 0;
        unsigned wait_slot = 0;  // the condition variable its submitter sleeps on
        Waiter* waiter = nullptr;
    };
    struct Queue {
        uint32_t sq_tail = 0;
        uint32_t sq_head = 0;  // from the SQHD of the last CQE
        uint32_t cq_head = 0;
        bool phase = true;
        uint16_t next_cid = 0;
        std::map<uint16_t, Request*> outstanding;
        // Commands whose submitter gave up at the time-out, with their staging pages: the
        // GPU side may still answer them, so their CIDs stay taken and their pages lent
        // until the late CQE arrives or the group is reset.
        std::map<uint16_t, std::vector<uint64_t>> lost;
        // DW3 of every CQ entry as last consumed (0 after a reset): an entry still in the old
        // phase that differs from it was written without the phase flip.
        std::vector<uint32_t> consumed_dw3 = std::vector<uint32_t>(kEntries, 0);
    };

    // A request as its submitter follows it.
    struct Slot {
        Request r{};
        size_t piece = 0;
        uint64_t posted_ns = 0;  // sim time of the latest posting
        bool finished = false;
        uint32_t result = 0;
    };
    enum class Look { kFinished, kPosted, kWaiting };

    static uint32_t pages_needed(const Request& r);
    // Staging pages for `r`: waiting as its time-out allows, or only those free now (none if
    // too few are). Returns a Win32 error.
    uint32_t take_pages(const Request& r, bool wait, std::vector<uint64_t>* pages);
    void stage_in(Request& r, const uint8_t* data);
    Look look_locked(Slot& s, uint32_t* result);
    uint64_t deadline_locked(const Slot& s) const;
    void mark_held_locked(Request& r, bool held);
    void post_locked(Request& r, int qid);
    // `r` is no longer posted (answered, given up, or back to its submitter after a reset).
    static void unpost_locked(Request& r);
    void announce_posted();
    void poll_loop();
    void rouse_poller();
    bool poll_once();
    bool poll_inline();
    // Under mu_: consumes new CQEs, counted in *consumed; true if any.
    bool poll_locked(int64_t* consumed);
    bool writes_data(uint8_t opcode) const;
    void zero_buffers_locked();
    // Records a broken rule of the protocol (trace and count).
    void protocol_error_locked(const char* rule, int qid, nlohmann::json detail);
    bool cancelled(uint32_t vd_id) const;
    static unsigned wait_slot();
    // Wakes the submitters of the slots in the mask, or every waiter (a change of state).
    void notify_answered(uint32_t slots);
    void notify_everyone();

    SimPhys& phys_;
    StagingPages& staging_;
    const GroupQueueLayout layout_;
    std::function<void()> on_activity_;

    mutable std::mutex mu_;
    std::condition_variable cv_;  // close_vd's wait for the answers of its VD
    static constexpr unsigned kWaitSlots = 16;
    std::condition_variable answer_cv_[kWaitSlots];  // submitters, by wait_slot()
    uint32_t answered_slots_ = 0;    // guarded by mu_: slots with answers not yet notified
    // Answers per slot so far, for submitters that watch for theirs before they sleep.
    std::atomic<uint32_t> answers_[kWaitSlots] = {};
    std::vector<Queue> queues_;      // guarded by mu_; index = qid (0 unused)
    std::set<uint32_t> open_vds_;    // guarded by mu_
    std::set<uint32_t> closed_vds_;  // guarded by mu_
    bool gate_open_ = true;          // guarded by mu_
    bool read_only_ = false;         // guarded by mu_
    int resets_ = 0;                 // guarded by mu_
    int32_t total_ = 0;              // guarded by mu_
    int32_t in_flight_ = 0;          // guarded by mu_
    int32_t held_ = 0;               // guarded by mu_
    int32_t lost_ = 0;               // guarded by mu_
    int32_t protocol_errors_ = 0;    // guarded by mu_
    int64_t answers_inline_ = 0;     // guarded by mu_
    int64_t answers_by_poller_ = 0;  // guarded by mu_
    int64_t answer_waits_timed_out_ = 0;  // guarded by mu_
    int64_t answers_missed_ = 0;          // guarded by mu_
    // Written under mu_; read without it where only the value matters (the staging wait).
    std::atomic<uint32_t> timeout_ms_{0};  // 0 waits for ever
    bool stop_ = false;              // guarded by mu_
    // Copies of stop_ and the closed VDs for the staging wait, which must not take mu_.
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> closed_mask_{0};  // bit vd_id (0..63)
    std::mutex stop_mu_;                    // one joiner of the poller
    PollWake wake_;  // the poller's sleep; CQ stores announced by the GPU end it
    std::atomic<bool> poller_resting_{false};  // in its long sleep: nothing was due for a while
    std::thread poller_;
};

}  // namespace lumra::sim
