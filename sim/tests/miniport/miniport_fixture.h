// A miniport built in-process with its own envelope encoder, a controller on a temporary
// backing file, and a stand-in for the GPU side of the group queues.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumrasim/miniport.h"
#include "lumrasim/nvme_controller.h"
#include "lumrasim/owned_temp_dir.h"
#include "lumrasim/sim_phys.h"
#include "lumrasim/testing.h"

namespace lumra::sim::testing {

using Bytes = std::vector<uint8_t>;

// Polls `pred` until it holds. The limit is far beyond any healthy run, also under sanitizers
// on a loaded machine; it only ends a test whose condition never comes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The limit runs on the real steady clock, so polling still ends when a test has stopped the
    // sim clock.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        // The last look at the deadline catches a condition that came true after the check above.
        if (std::chrono::steady_clock::now() >= until) return pred();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The shift binds tighter than the OR: fn(0x913) is 0x40000 | 0x244C = 0x4244C, the number the
// fault points use.
constexpr uint32_t fn(uint32_t function) { return 0x40000 | function << 2; }

// Grows the buffer with zeros when the value would end past it, and copies bytewise, so `at` needs
// no alignment.
template <typename T>
void put(Bytes& b, size_t at, T v) {
    if (b.size() < at + sizeof v) b.resize(at + sizeof v);
    std::memcpy(&b[at], &v, sizeof v);
}
// Unlike put, this checks no bounds: the caller must make sure that at + sizeof(T) lies within the
// buffer.
template <typename T>
T get(const Bytes& b, size_t at) {
    T v;
    std::memcpy(&v, &b[at], sizeof v);
    return v;
}

struct Reply {
    uint32_t error = 0;
    Bytes out;
    uint32_t returned = 0;
};

// Three words come first (total size, inner code, payload size), then the payload at byte 12 and
// four zero bytes. A 384-byte payload gives a total of 400, with the payload in bytes 12 to 395.
// An empty one gives 16 bytes and skips the copy, as its data pointer may be null.
inline Bytes envelope(uint32_t inner, const Bytes& payload) {
    Bytes e(payload.size() + 16, 0);
    put<uint32_t>(e, 0, uint32_t(e.size()));
    put<uint32_t>(e, 4, inner);
    put<uint32_t>(e, 8, uint32_t(payload.size()));
    if (!payload.empty()) std::memcpy(&e[12], payload.data(), payload.size());
    return e;
}

// The GPU side of a group: consumes SQEs, serves them from a block map and answers CQEs.
class GpuResponder {
public:
    struct Seen {
        int qid;
        uint32_t dw[16];
    };

    // Queue ids start at 1, so `state_` has one entry more than there are queues and entry 0 stays
    // idle. The miniport and its memory are held by reference and must outlive this object.
    GpuResponder(SimPhys& phys, Miniport& mp, uint32_t dg_id, int queues)
        : phys_(phys), mp_(mp), dg_(dg_id), queues_(queues), state_(queues + 1) {}
    ~GpuResponder() { stop(); }

    void start() {
        // The flag is set before the thread exists, or the loop could end at once. Call stop()
        // before a second start: assigning to a std::thread that is still joinable terminates the
        // program.
        running_ = true;
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // While paused, SQEs are fetched but not answered (kernels stopped).
    void pause_answers(bool p) { paused_ = p; }
    // While paused, answers the `n` oldest fetched SQEs.
    void release(int n) { release_ += n; }
    // Applies to the next command executed, whatever its opcode, and is then cleared. Zero means
    // that no failure is set.
    void fail_next_with(uint16_t status) { fail_status_ = status; }

    // The kernels are stopped across a group reset and start again at positions 0 with
    // phase 1: `reset` runs while this side is stopped, and it forgets its positions and the
    // SQEs it fetched but had not answered.
    template <typename Reset>
    void relaunch(Reset&& reset) {
        stop();
        reset();
        forget_positions();
        start();
    }

    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    Bytes block(uint64_t slba) {
        std::lock_guard lock(mu_);
        auto it = blocks_.find(slba);
        // A block nobody has touched reads as zeros, and asking for it adds no entry to the map.
        return it == blocks_.end() ? Bytes(4096, 0) : it->second;
    }
private:
    // `seen_` and `blocks_` are kept, so tests count SQEs across a reset and find the data written
    // before it.
    void forget_positions() {
        std::lock_guard lock(mu_);
        for (auto& s : state_) s = QueueState{};
        held_.clear();
    }

    // The phase starts at 1 so that new entries differ from a zeroed completion queue, whose phase
    // bits are 0.
    struct QueueState {
        uint32_t sq_head = 0, cq_tail = 0;
        bool phase = true;
    };
    // Each group has 128 queue slots, counted from queue 1: group 0 queue 1 is index 1, group 1
    // queue 1 is index 129. The completion queues start at 513, after four groups of submission
    // queues.
    uint64_t sq(int q) { return mp_.prealloc_phys(1 + dg_ * 128 + q - 1); }
    uint64_t cq(int q) { return mp_.prealloc_phys(513 + dg_ * 128 + q - 1); }
    uint64_t bells() { return mp_.prealloc_phys(5217 + dg_); }

    void loop() {
        while (running_) {
            bool any = false;
            {
                std::lock_guard lock(mu_);
                // Fetching comes before answering, so a new SQE can be answered in the same round.
                // The lock covers the round but not the sleep.
                for (int q = 1; q <= queues_; ++q) any |= serve(q);
                // When paused, the release count falls only by what was really answered, so a
                // release given before its SQE arrives still counts later.
                if (!paused_) any |= answer_held(held_.size());
                else if (release_ > 0) release_ -= int(answer_held(size_t(release_.load())));
            }
            if (!any) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    bool serve(int q) {
        QueueState& s = state_[q];
        // The acquire load keeps the entries from being read ahead of the tail that announces
        // them. The tail must be below 1024, since the head wraps there and would never meet a
        // larger one.
        const uint32_t tail = __atomic_load_n(
            reinterpret_cast<uint32_t*>(phys_.host(bells() + 8ull * q)), __ATOMIC_ACQUIRE);
        bool any = false;
        while (s.sq_head != tail) {
            Seen e;
            e.qid = q;
            std::memcpy(e.dw, phys_.host(sq(q) + 64ull * s.sq_head), 64);
            s.sq_head = (s.sq_head + 1) % 1024;
            seen_.push_back(e);
            // The head is saved as it stands after this entry, for the completion to report: the
            // SQE in slot 0 carries 1, the one in slot 1023 carries 0.
            held_.push_back({e, s.sq_head});
            any = true;
        }
        return any;
    }

    // Answers the `n` oldest fetched SQEs; returns how many.
    size_t answer_held(size_t n) {
        n = std::min(n, held_.size());
        for (size_t i = 0; i < n; ++i) {
            auto& [e, sqhd] = held_[i];
            const uint16_t status = execute(e);
            QueueState& s = state_[e.qid];
            uint32_t* c = reinterpret_cast<uint32_t*>(phys_.host(cq(e.qid) + 16ull * s.cq_tail));
            c[0] = 0;
            c[1] = 0;
            c[2] = sqhd | uint32_t(e.qid) << 16;
            // This word holds the phase bit that makes the entry valid, so it is stored last and
            // with release order. CID 5, phase 1 and status 0x281 give 0x05030005.
            __atomic_store_n(&c[3], (e.dw[0] >> 16) | uint32_t(s.phase) << 16 | uint32_t(status) << 17,
                             __ATOMIC_RELEASE);
            phys_.notify(cq(e.qid));  // announced, so the group's consumer wakes at once
            // After 1024 answers the slot returns to 0 and the phase flips, which tells new
            // entries from those of the last pass.
            if (++s.cq_tail == 1024) s.cq_tail = 0, s.phase = !s.phase;
        }
        // Erased only after the loop, whose references point into `held_`.
        held_.erase(held_.begin(), held_.begin() + long(n));
        return n;
    }

    uint16_t execute(const Seen& e) {
        // A forced failure is answered before the opcode is looked at, so no data moves.
        if (fail_status_) {
            const uint16_t st = fail_status_;
            fail_status_ = 0;
            return st;
        }
        const uint8_t op = uint8_t(e.dw[0]);
        const uint64_t prp1 = e.dw[6] | uint64_t(e.dw[7]) << 32;
        const uint64_t prp2 = e.dw[8] | uint64_t(e.dw[9]) << 32;
        const uint64_t slba = e.dw[10] | uint64_t(e.dw[11]) << 32;
        // The count field is zero-based: 3 means four blocks.
        const uint32_t n = (e.dw[12] & 0xFFFF) + 1;
        // Other opcodes succeed without effect, so a deallocated block keeps its data here.
        if (op != 0x01 && op != 0x02) return 0;
        for (uint32_t i = 0; i < n; ++i) {
            // One page serves each 4096-byte block. Block 0 uses prp1; with two blocks in all,
            // prp2 is the second page itself; with more, prp2 points to a list, and block 3 takes
            // its page address from prp2 + 16.
            uint64_t page = prp1;
            if (i == 1 && n == 2) page = prp2;
            if (i >= 1 && n > 2) std::memcpy(&page, phys_.host(prp2 + 8ull * (i - 1)), 8);
            Bytes& b = blocks_[slba + i];
            b.resize(4096);
            if (op == 0x01) std::memcpy(b.data(), phys_.host(page), 4096);
            else std::memcpy(phys_.host(page), b.data(), 4096);
        }
        return 0;
    }

    SimPhys& phys_;
    Miniport& mp_;
    const uint32_t dg_;
    const int queues_;
    // Guards the queue states, `seen_`, `held_` and `blocks_`. The atomics below are set by the
    // test thread without it.
    std::mutex mu_;
    std::vector<QueueState> state_;
    std::vector<Seen> seen_;
    std::vector<std::pair<Seen, uint32_t>> held_;
    std::map<uint64_t, Bytes> blocks_;
    std::atomic<bool> running_{false};
    std::atomic<bool> paused_{false};
    std::atomic<int> release_{0};
    std::atomic<uint16_t> fail_status_{0};
    std::thread thread_;
};

class MiniportTest : public ::testing::Test {
protected:
    void SetUp() override {
        owned_dir_ = std::make_unique<OwnedTempDir>("lumra-miniport-test-");
        dir_ = owned_dir_->path();
        // settings() is called here and not in a constructor, so overrides in derived fixtures
        // take effect; they run before `mp_` exists.
        mp_ = std::make_unique<Miniport>(settings());
        mp_->set_event_sink([this](int32_t code, const std::string& text) {
            std::lock_guard lock(events_mu_);
            events_.emplace_back(code, text);
        });
    }
    void TearDown() override {
        // The miniport goes first, since its drives have their backing files in the directory
        // removed next.
        mp_.reset();
        owned_dir_.reset();
    }

    virtual MiniportSettings settings() {
        MiniportSettings s;
        s.kernel_pgnr = 4096;
        s.gpu_pgnr = 4096;
        return s;
    }

    Reply call(uint32_t inner, const Bytes& payload, uint32_t out_len = 0) {
        return raw(envelope(inner, payload), out_len);
    }
    // Takes the envelope as given, so a test can send a malformed one. `out` keeps its full length
    // whatever comes back; `returned` tells how much the miniport reported.
    Reply raw(const Bytes& in, uint32_t out_len) {
        Reply r;
        r.out.assign(out_len, 0);
        r.error = mp_->ioctl(0x4D038, in.data(), uint32_t(in.size()), out_len ? r.out.data() : nullptr,
                             out_len, &r.returned);
        return r;
    }

    NvmeModelDesc controller_desc(const std::string& name, uint64_t bytes = 96ull << 20) {
        NvmeModelDesc d;
        d.name = name;
        d.subnqn = "nqn.2024-01.org.example.lumrasim:" + name;
        // The serial ends in the last character of the name, so "nvme0" and "nvme10" would share
        // one. An empty name makes substr throw.
        d.sn = "SIMNVME000000000000" + name.substr(name.size() - 1);
        d.mn = "SIM NVMe Disk";
        d.fr = "1.0";
        NvmeModelNamespace ns;
        ns.bytes = bytes;
        ns.backing_file = dir_ + "/" + name + "n1.img";
        d.namespaces.push_back(ns);
        return d;
    }

    Bytes query_record(const std::string& nqn) {
        // The NQN starts at byte 76, which leaves room for 308 bytes; the length is not checked.
        Bytes q(384, 0);
        std::memcpy(&q[76], nqn.data(), nqn.size());
        return q;
    }

    std::vector<std::pair<int32_t, std::string>> events() {
        std::lock_guard lock(events_mu_);
        return events_;
    }
    bool wait_events(size_t n) {
        return eventually([&] { return events().size() >= n; });
    }
    // Waits until `n` VD disk requests are held at the gates, unposted.
    bool wait_held(int32_t n) {
        // Waits for exactly `n`: a higher count does not satisfy it.
        return eventually([&] { return mp_->counters().held_gpu == n; });
    }

    // Declared first, so it is built before the other members and destroyed after them.
    lumra::sim::TempHost host_;  // the stand-in's state (clock, faults, trace) for the miniport
    std::unique_ptr<OwnedTempDir> owned_dir_;  // the drives' backing files
    std::string dir_;
    std::unique_ptr<Miniport> mp_;
    std::mutex events_mu_;
    std::vector<std::pair<int32_t, std::string>> events_;
};

}  // namespace lumra::sim::testing
