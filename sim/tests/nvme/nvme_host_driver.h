// A minimal NVMe host for the controller tests: builds queues in simulated physical memory,
// rings doorbells by storing into BAR0 and reaps CQEs by phase, as a driver does.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "lumrasim/nvme_controller.h"
#include "lumrasim/sim_phys.h"

namespace lumra::sim::testing {

struct Cqe {
    uint32_t dw0;
    uint16_t sqhd;
    uint16_t sqid;
    uint16_t cid;
    bool phase;
    uint16_t status;  // SCT << 8 | SC
};

class NvmeHostDriver {
public:
    static constexpr uint64_t kRam = 0x1'0000'0000;

    NvmeHostDriver(SimPhys& phys, NvmeController& ctrl) : phys_(phys), ctrl_(ctrl) {}

    uint64_t alloc(uint64_t bytes) {
        uint64_t p = phys_.allocate(kRam, bytes, 4096, "test");
        std::memset(phys_.host(p), 0, bytes);
        return p;
    }
    uint8_t* host(uint64_t phys) { return phys_.host(phys); }

    void write32(uint32_t off, uint32_t v) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(ctrl_.bar0() + off), v, __ATOMIC_RELEASE);
        if (announce_)
            phys_.notify(ctrl_.bar0_phys() + off);  // as the GPU's mapped stores are announced
        else
            ctrl_.notify();
    }
    // Register stores announced through the physical memory's watchers instead of a direct
    // wake of the engine.
    void set_announce(bool announce) { announce_ = announce; }
    void write64(uint32_t off, uint64_t v) { write32(off, uint32_t(v)), write32(off + 4, uint32_t(v >> 32)); }
    uint32_t read32(uint32_t off) {
        return __atomic_load_n(reinterpret_cast<uint32_t*>(ctrl_.bar0() + off), __ATOMIC_ACQUIRE);
    }

    // The default limit is far beyond a healthy run, also under sanitizers on a loaded
    // machine; callers that expect nothing to happen pass a short one.
    template <typename Pred>
    bool wait_for(Pred pred, int ms = 30000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return pred();
    }

    // Brings the controller to ready with an admin queue pair of `entries`.
    bool enable(uint32_t entries = 32) {
        write32(kNvmeRegCc, 0);
        if (!wait_for([&] { return !(read32(kNvmeRegCsts) & 1); })) return false;
        queues_.assign(2, {});
        add_queue(0, entries);
        write32(kNvmeRegAqa, (entries - 1) | (entries - 1) << 16);
        write64(kNvmeRegAsq, queues_[0].sq);
        write64(kNvmeRegAcq, queues_[0].cq);
        write32(kNvmeRegCc, 1 | 6u << 16 | 4u << 20);
        return wait_for([&] { return read32(kNvmeRegCsts) & 1; });
    }

    // Creates I/O queue pair `qid` through the admin queue.
    uint16_t create_io_pair(uint16_t qid, uint32_t entries) {
        add_queue(qid, entries);
        NvmeCommand cq;
        cq.set_opcode_cid(0x05, next_cid());
        cq.set_prp(queues_[qid].cq, 0);
        cq.dw[10] = qid | (entries - 1) << 16;
        cq.dw[11] = 1;
        if (uint16_t st = submit(0, cq)->status) return st;
        NvmeCommand sq;
        sq.set_opcode_cid(0x01, next_cid());
        sq.set_prp(queues_[qid].sq, 0);
        sq.dw[10] = qid | (entries - 1) << 16;
        sq.dw[11] = 1 | uint32_t(qid) << 16;
        return submit(0, sq)->status;
    }

    // Places an SQE at the tail and rings the doorbell; does not wait.
    void post(uint16_t qid, const NvmeCommand& cmd, bool ring = true) {
        Queue& q = queues_[qid];
        std::memcpy(host(q.sq + uint64_t(q.sq_tail) * 64), cmd.dw, 64);
        q.sq_tail = (q.sq_tail + 1) % q.entries;
        if (ring) ring_sq(qid);
    }
    void ring_sq(uint16_t qid) { write32(0x1000 + 2 * qid * stride(), queues_[qid].sq_tail); }
    void ring_sq_raw(uint16_t qid, uint32_t value) { write32(0x1000 + 2 * qid * stride(), value); }

    // Reaps the next CQE of `qid` when its phase says it is new; optionally rings the head.
    std::optional<Cqe> reap(uint16_t qid, bool ring_head = true) {
        Queue& q = queues_[qid];
        const uint32_t* e = reinterpret_cast<const uint32_t*>(host(q.cq + uint64_t(q.cq_head) * 16));
        const uint32_t dw3 = __atomic_load_n(&e[3], __ATOMIC_ACQUIRE);
        if (bool((dw3 >> 16) & 1) != q.phase) return std::nullopt;
        Cqe c{e[0], uint16_t(e[2]), uint16_t(e[2] >> 16), uint16_t(dw3), bool((dw3 >> 16) & 1),
              uint16_t((dw3 >> 17) & 0x7FF)};
        if (++q.cq_head == q.entries) q.cq_head = 0, q.phase = !q.phase;
        if (ring_head) write32(0x1000 + (2 * qid + 1) * stride(), q.cq_head);
        return c;
    }

    std::optional<Cqe> wait_cqe(uint16_t qid, int ms = 30000) {
        std::optional<Cqe> c;
        wait_for([&] { return (c = reap(qid)).has_value(); }, ms);
        return c;
    }

    std::optional<Cqe> submit(uint16_t qid, const NvmeCommand& cmd) {
        post(qid, cmd);
        return wait_cqe(qid);
    }

    uint16_t next_cid() { return cid_++; }
    uint32_t stride() const { return ctrl_.desc().doorbell_stride_bytes(); }

    struct Queue {
        uint64_t sq = 0, cq = 0;
        uint32_t entries = 0, sq_tail = 0, cq_head = 0;
        bool phase = true;
    };
    Queue& queue(uint16_t qid) { return queues_[qid]; }

private:
    void add_queue(uint16_t qid, uint32_t entries) {
        if (queues_.size() <= qid) queues_.resize(qid + 1);
        Queue q;
        q.entries = entries;
        q.sq = alloc(uint64_t(entries) * 64);
        q.cq = alloc(uint64_t(entries) * 16);
        queues_[qid] = q;
    }

    SimPhys& phys_;
    NvmeController& ctrl_;
    std::vector<Queue> queues_;
    uint16_t cid_ = 1;
    bool announce_ = false;
};

}  // namespace lumra::sim::testing
