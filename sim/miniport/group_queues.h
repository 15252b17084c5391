// The queues of one drive group between the miniport and the GPU kernels: the miniport
// produces SQEs and consumes CQEs; the GPU side does the opposite. Requests of the group's
// VD disks wait here behind the VD and group gates and are re-posted after a group reset.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "poll_wake.h"

namespace lumra::sim {

class SimPhys;

// Pages of the kernel pool that belong to the miniport (staging and PRP lists).
class StagingPages {
public:
    StagingPages(uint64_t first_page_phys, uint32_t pages);
    // Blocks until `count` pages are free; returns their physical addresses.
    std::vector<uint64_t> take(uint32_t count);
    void give(const std::vector<uint64_t>& pages);
    bool owns(uint64_t phys) const;
    uint32_t free_pages() const;

private:
    const uint64_t first_;
    const uint32_t count_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<uint64_t> free_;  // guarded by mu_
};

struct GroupQueueLayout {
    uint32_t dg_id = 0;
    int queues = 4;  // C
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

    // Stops the poller; requests still waiting fail with ERROR_DEVICE_NOT_CONNECTED (1167).
    void stop();
    void reset();                        // IOCTL_DG_RESET
    void resume(bool read_only);         // IOCTL_DG_RESUME
    void open_vd(uint32_t vd_id);        // first IOCTL_VD_RESUME
    void close_vd(uint32_t vd_id);       // IOCTL_VD_DESTROY: held requests fail with 1167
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

private:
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
        uint16_t status = 0;
        int qid = 0;
        uint16_t cid = 0;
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
    };

    void post_locked(Request& r, int qid);
    void poll_loop();
    bool poll_once();
    bool writes_data(uint8_t opcode) const;
    void zero_buffers_locked();

    SimPhys& phys_;
    StagingPages& staging_;
    const GroupQueueLayout layout_;
    std::function<void()> on_activity_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Queue> queues_;  // guarded by mu_; index = qid (0 unused)
    std::set<uint32_t> open_vds_;    // guarded by mu_
    std::set<uint32_t> closed_vds_;  // guarded by mu_
    bool gate_open_ = true;          // guarded by mu_
    bool read_only_ = false;         // guarded by mu_
    int resets_ = 0;                 // guarded by mu_
    int32_t total_ = 0;              // guarded by mu_
    int32_t in_flight_ = 0;          // guarded by mu_
    int32_t held_ = 0;               // guarded by mu_
    int32_t lost_ = 0;               // guarded by mu_
    uint32_t timeout_ms_ = 0;        // guarded by mu_; 0 waits for ever
    bool stop_ = false;              // guarded by mu_
    std::mutex stop_mu_;             // one joiner of the poller
    PollWake wake_;                  // the poller's sleep; CQ stores announced by the GPU end it
    std::thread poller_;
};

}  // namespace lumra::sim
