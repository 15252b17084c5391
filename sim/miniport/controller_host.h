// The miniport's side of an NVMe controller bound to the product driver: register bring-up,
// the private admin queue, the I/O queue pairs in a slot's buffers and the private I/O queue
// that internal I/O, flush and deallocation use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumrasim/nvme_controller.h"

namespace lumra::sim {

class SimPhys;

class ControllerHost {
public:
    // The controller's private memory: admin and private queues, staging pages, PRP list. The
    // simulated physical map never gives memory back, so the miniport keeps one set per
    // controller and hands it to every host of that controller (it may leave the product's
    // driver and come back any number of times).
    struct Memory {
        uint64_t admin_sq = 0, admin_cq = 0, private_sq = 0, private_cq = 0;
        uint64_t staging = 0, prp_lists = 0;
    };
    // Throws std::runtime_error when the physical map is full.
    static Memory allocate_memory(SimPhys& phys, uint64_t private_floor, const std::string& who);

    ControllerHost(SimPhys& phys, std::shared_ptr<NvmeController> ctrl, const Memory& memory);

    NvmeController& controller() { return *ctrl_; }
    std::shared_ptr<NvmeController> shared() const { return ctrl_; }

    // CC.EN 0, admin queues, CC.EN 1, Identify, Number of Queues, then the private I/O queue.
    // Returns a Win32 error.
    uint32_t bring_up();
    // Creates qid 1..queues with the given bases and 2^qlen_log2 entries.
    uint32_t create_io_queues(int queues, int qlen_log2, const std::function<uint64_t(int)>& sq_base,
                              const std::function<uint64_t(int)>& cq_base);
    void disable();
    // CC.SHN = 01 and wait for the shutdown to complete.
    void shutdown();

    int io_queues() const { return io_queues_; }  // Q
    const NvmeIdentifyPage& identify_controller() const { return id_ctrl_; }
    const NvmeIdentifyPage& identify_namespace() const { return id_ns_; }
    uint32_t lba_bytes() const;
    uint64_t namespace_bytes() const;

    // Synchronous commands with a host-side buffer; the data travels through private staging
    // pages. Returns the completion (status 0xFFFF when the controller never answered).
    NvmeCompletion admin(NvmeCommand cmd, uint8_t* data, uint32_t len, bool to_controller);
    NvmeCompletion io(NvmeCommand cmd, uint8_t* data, uint32_t len, bool to_controller);

    // Whole-LBA media access split to the controller's transfer limit; Win32 errors.
    uint32_t read_lbas(uint64_t lba, uint32_t count, uint8_t* out);
    uint32_t write_lbas(uint64_t lba, uint32_t count, const uint8_t* in);
    uint32_t flush();
    uint32_t deallocate_all();

    static constexpr uint16_t kNoAnswer = 0xFFFF;

private:
    struct Pair {
        uint16_t qid = 0;
        uint64_t sq = 0, cq = 0;
        uint32_t entries = 0, tail = 0, head = 0;
        bool phase = true;
        uint16_t cid = 0;
    };
    NvmeCompletion run(Pair& q, NvmeCommand cmd, uint8_t* data, uint32_t len, bool to_controller);
    void write_reg(uint32_t offset, uint32_t value);
    uint32_t read_reg(uint32_t offset) const;
    bool wait_csts(uint32_t mask, uint32_t value, uint32_t timeout_ms);
    uint32_t create_pair(uint16_t qid, uint32_t entries, uint64_t sq, uint64_t cq);
    uint32_t max_transfer_bytes() const;

    SimPhys& phys_;
    std::shared_ptr<NvmeController> ctrl_;
    std::mutex mu_;  // one command at a time on the private queues
    Pair admin_;     // guarded by mu_
    Pair private_;   // guarded by mu_
    uint64_t staging_ = 0;      // kStagingBytes of private memory
    uint64_t prp_lists_ = 0;    // one page of list entries per 512 staging pages
    NvmeIdentifyPage id_ctrl_{};
    NvmeIdentifyPage id_ns_{};
    int io_queues_ = 0;
};

}  // namespace lumra::sim
