// Drive slots that the miniport serves itself: block slots over a lower disk's media and fake
// slots over an in-memory sparse store. The GPU code talks NVMe to them through the slot's
// preallocated queue buffers and doorbell page, exactly as to a controller.
//
// Also the doorbell forwarder of NVMe slots, which copies the doorbell page's values into the
// controller's BAR0 doorbells.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "poll_wake.h"

namespace lumra::sim {

class SimPhys;

// 512-byte-sector media of a slot.
class SlotMedia {
public:
    virtual ~SlotMedia() = default;
    virtual uint64_t sectors() const = 0;
    virtual bool read(uint64_t lba, uint32_t count, uint8_t* out) = 0;
    virtual bool write(uint64_t lba, uint32_t count, const uint8_t* in) = 0;
    virtual bool discard(uint64_t lba, uint64_t count) = 0;
    virtual bool flush() { return true; }
    // The NVMe status that refuses every read or write right now (a locked SED range), or 0.
    virtual uint16_t refusal(bool /*writing*/) const { return 0; }
};

// A backing file with 512- or 4096-byte sectors; 512-byte writes into 4096-byte sectors are
// read-modify-written.
std::unique_ptr<SlotMedia> open_file_media(const std::string& path, uint64_t bytes,
                                           uint32_t sector_bytes);
// 2^31 sectors that read as zeros until written.
std::unique_ptr<SlotMedia> make_sparse_media();

struct SlotLayout {
    std::function<uint64_t(int q)> sq;  // 512 x 64 B
    std::function<uint64_t(int q)> cq;  // 512 x 16 B
    uint64_t doorbell_page = 0;
};

class SlotServer {
public:
    static constexpr int kQueues = 65;
    static constexpr uint32_t kEntries = 512;

    // Without `poll` no thread serves the queues; poll_once() does (tests drive it so). The
    // poller's idle sleeps run from `idle_first` to `idle_longest`; an announced doorbell store
    // ends them.
    SlotServer(SimPhys& phys, SlotLayout layout, std::unique_ptr<SlotMedia> media,
               std::function<void()> count_command, bool poll = true,
               std::chrono::microseconds idle_first = std::chrono::microseconds(1),
               std::chrono::microseconds idle_longest = std::chrono::microseconds(500));
    ~SlotServer();

    // IOCTL_BLK_RESET: commands rung in but not yet fetched are completed as aborted by SQ
    // deletion, as far as each CQ has room; then positions go back to 0 and phase 1.
    void reset();
    // One pass over every queue; true when a command was served.
    bool poll_once();
    SlotMedia& media() { return *media_; }

private:
    struct Queue {
        uint32_t sq_head = 0, cq_tail = 0, cq_head = 0;
        bool phase = true;
    };
    void loop();
    bool serve(int qid, Queue& q);
    void abort_unfetched(int qid, Queue& q);
    void post(int qid, Queue& q, uint16_t cid, uint16_t status);
    uint16_t execute(const uint32_t* sqe);

    SimPhys& phys_;
    const SlotLayout layout_;
    std::unique_ptr<SlotMedia> media_;
    std::function<void()> count_command_;
    std::mutex mu_;
    std::vector<Queue> queues_;  // guarded by mu_
    std::atomic<bool> stop_{false};
    PollWake wake_;  // doorbell stores announced by the GPU end the poller's sleep
    std::thread thread_;
};

class DoorbellForwarder {
public:
    // Copies SQ tails (byte 8q) and CQ heads (8q + 4) of q = 1..last_qid from the page to
    // `bar0_doorbells` (BAR0 + 0x1000) at 2q x stride and (2q + 1) x stride.
    // Its idle sleeps run from `idle_first` to `idle_longest`; an announced store to the page
    // ends them.
    DoorbellForwarder(SimPhys& phys, uint64_t page_phys, uint8_t* bar0_doorbells, uint32_t stride,
                      int last_qid, std::function<void()> wake,
                      std::chrono::microseconds idle_first = std::chrono::microseconds(1),
                      std::chrono::microseconds idle_longest = std::chrono::microseconds(200));
    ~DoorbellForwarder();

private:
    void loop();
    uint8_t* page_;
    uint8_t* bar0_;
    const uint32_t stride_;
    const int last_qid_;
    std::function<void()> wake_;
    std::atomic<bool> stop_{false};
    PollWake sleep_;  // doorbell stores announced by the GPU end the forwarder's sleep
    std::thread thread_;
};

}  // namespace lumra::sim
