// A simulated NVMe controller: a BAR0 register window in simulated physical memory, admin and
// I/O queues that the host builds in that memory, and the command executor behind them.
//
// The host drives it as hardware: it writes registers and doorbells as plain memory stores
// into the BAR0 window and builds SQEs and PRP lists in SimPhys; one engine thread per
// controller watches the window, fetches SQEs and posts CQEs. The same executor also serves
// commands directly, without queues (the system driver's protocol queries, the miniport's
// private I/O), through execute_admin() and execute_io().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/uio.h>

#include "lumrasim/nvme_model.h"
#include "lumrasim/nvme_status.h"

namespace lumra::sim {

class SimPhys;
class OpalModel;
class NvmeNamespaceMedia;

inline constexpr uint32_t kNvmeBar0Bytes = 0x4000;
inline constexpr uint32_t kNvmeRegCap = 0x00;
inline constexpr uint32_t kNvmeRegVs = 0x08;
inline constexpr uint32_t kNvmeRegIntms = 0x0C;
inline constexpr uint32_t kNvmeRegIntmc = 0x10;
inline constexpr uint32_t kNvmeRegCc = 0x14;
inline constexpr uint32_t kNvmeRegCsts = 0x1C;
inline constexpr uint32_t kNvmeRegAqa = 0x24;
inline constexpr uint32_t kNvmeRegAsq = 0x28;
inline constexpr uint32_t kNvmeRegAcq = 0x30;
inline constexpr uint32_t kNvmeDoorbellBase = 0x1000;

// A 64-byte submission queue entry with accessors for the fields the executor uses.
struct NvmeCommand {
    uint32_t dw[16] = {};

    uint8_t opcode() const { return uint8_t(dw[0]); }
    uint16_t cid() const { return uint16_t(dw[0] >> 16); }
    uint32_t nsid() const { return dw[1]; }
    uint64_t prp1() const { return dw[6] | uint64_t(dw[7]) << 32; }
    uint64_t prp2() const { return dw[8] | uint64_t(dw[9]) << 32; }
    uint32_t cdw(int n) const { return dw[n]; }
    uint64_t slba() const { return dw[10] | uint64_t(dw[11]) << 32; }
    uint32_t nlb() const { return (dw[12] & 0xFFFF) + 1; }
    bool fua() const { return (dw[12] & (1u << 30)) != 0; }  // Force Unit Access

    void set_opcode_cid(uint8_t opcode, uint16_t cid) { dw[0] = opcode | uint32_t(cid) << 16; }
    void set_prp(uint64_t prp1, uint64_t prp2) {
        dw[6] = uint32_t(prp1), dw[7] = uint32_t(prp1 >> 32);
        dw[8] = uint32_t(prp2), dw[9] = uint32_t(prp2 >> 32);
    }
    void set_slba_nlb(uint64_t slba, uint32_t blocks) {
        dw[10] = uint32_t(slba), dw[11] = uint32_t(slba >> 32), dw[12] = blocks - 1;
    }
};
static_assert(sizeof(NvmeCommand) == 64);

struct NvmeCompletion {
    uint16_t status = 0;  // SCT << 8 | SC
    uint32_t dw0 = 0;
};

// A per-command fault: matches by queue, opcode and LBA range, optionally after n matching
// commands, and fires `count` times (-1: always). add_rule() makes it a rule of the machine's
// fault engine on the points "nvme.admin" and "nvme.io" with the controller's name, the same
// rule that `simctl fault add` or LUMRA_SIM_FAULTS give, for example
//   {"point": "nvme.io", "match": {"controller": "nvme1", "opcode": 1}, "action": "never_complete"}
//   {"point": "nvme.io", "match": {"controller": "nvme1", "lba": [0, 99]}, "action": {"delay":
//   500}}
// A delay holds back that command's completion only; the controller goes on with the others.
struct NvmeCommandRule {
    enum class Action { kStatus, kDelay, kNeverComplete };
    int qid = -1;     // -1: any queue (0 = admin)
    int opcode = -1;  // -1: any opcode
    uint64_t lba_first = 0;
    uint64_t lba_last = ~uint64_t(0);
    uint32_t skip = 0;  // matching commands that pass before the rule fires
    int count = -1;
    Action action = Action::kStatus;
    uint16_t status = nvme_status::kInternalError;
    uint32_t delay_ms = 0;  // sim time
};

class NvmeController {
  public:
    // `bar0_phys`: where the register window lives in `phys` (the controller adds the region).
    NvmeController(NvmeModelDesc desc, SimPhys& phys, uint64_t bar0_phys);
    ~NvmeController();
    NvmeController(const NvmeController&) = delete;
    NvmeController& operator=(const NvmeController&) = delete;

    const NvmeModelDesc& desc() const { return desc_; }
    uint64_t bar0_phys() const { return bar0_phys_; }
    uint8_t* bar0() const { return bar0_; }
    std::string nqn() const { return nvme_effective_nqn(desc_); }

    void attach_opal(std::shared_ptr<OpalModel> opal);
    std::shared_ptr<OpalModel> opal() const;

    // Direct execution without queues; `data` is the host-side buffer of the transfer (in
    // for writes, out for reads). Admin commands with queue ids are refused here.
    NvmeCompletion execute_admin(const NvmeCommand& cmd, uint8_t* data, uint32_t data_len);
    NvmeCompletion execute_io(const NvmeCommand& cmd, uint8_t* data, uint32_t data_len);

    // Queue state as the controller sees it (tests check bases after creation).
    struct QueueInfo {
        bool exists = false;
        uint64_t base = 0;
        uint32_t entries = 0;
        uint16_t cqid = 0;  // SQs only
    };
    QueueInfo sq_info(uint16_t qid) const;
    QueueInfo cq_info(uint16_t qid) const;

    // Hooks.
    void remove();  // stops answering: doorbells are ignored, no CQE is written
    // Back in its bay after a removal: the drive was without power (see power_cycle).
    void insert();
    // The drive loses power and gets it back. The controller comes up as after power-on:
    // CC.EN 0, no admin or I/O queues, registers, doorbells, positions and features gone,
    // a fatal status cleared, unflushed volatile writes lost and the TPer's ranges relocked
    // as its LockOnReset says. A power cycle is counted, and an unsafe shutdown when CC.EN
    // was 1 without a completed CC.SHN. Returns once the engine has done it.
    void power_cycle();
    bool removed() const { return removed_.load(); }
    void fatal();               // CSTS.CFS
    bool fatal_status() const;  // CSTS.CFS is set (a controller reset clears it)
    void power_loss();          // unflushed volatile writes are lost
    // Returns the fault engine's rule id.
    int add_rule(NvmeCommandRule rule);
    // Removes the rules add_rule() made.
    void clear_rules();
    // Strict mode turns host errors such as invalid doorbell writes into CSTS.CFS.
    void set_strict(bool strict) { strict_.store(strict); }
    void set_smart_byte(uint16_t offset, uint8_t value);
    // The SMART/health log read then takes `ms` of sim time.
    void set_smart_hang_ms(uint32_t ms) { smart_hang_ms_.store(ms); }
    // SMART/health log reads waiting out that time now.
    int hanging_smart_reads() const { return hanging_smart_reads_.load(); }

    // Raised for controller events the miniport reports (3 = CSTS.CFS set, once per
    // appearance of the status).
    void set_event_sink(std::function<void(int code)> sink);

    NvmeHealthCounters counters() const;
    // Blocks allocated in the namespace's backing file (tests of deallocation).
    uint64_t allocated_bytes(uint32_t nsid) const;
    // Wakes the engine after a register or doorbell store.
    void notify();
    // After a store into the register window made directly, not through SimPhys (the
    // miniport's): a CC change, and a power-on reset asked for, take effect at once on the
    // storing thread, as the hardware takes a register when it is written; the engine is woken
    // for the rest. A starved engine thread thus never makes CSTS lag behind CC.
    void registers_written();
    // CSTS as a read now finds it: the ready delay ends on the sim clock, whether or not the
    // engine thread has looked since.
    uint32_t status();
    // Ends the engine for good: the controller answers nothing more. The owner calls it before
    // the simulated memory goes, in case other references keep the model alive.
    void stop();

  private:
    struct Sq {
        bool exists = false;
        uint64_t base = 0;
        uint32_t entries = 0;
        uint32_t head = 0;
        uint16_t cqid = 0;
    };
    struct Cq {
        bool exists = false;
        uint64_t base = 0;
        uint32_t entries = 0;
        uint32_t tail = 0;
        uint32_t head = 0;  // as last written by the host
        bool phase = true;
    };
    struct Deferred {
        uint64_t due_ns;  // sim clock
        uint16_t sqid;
        uint16_t cid;
        uint32_t sqhd;
        NvmeCompletion completion;
    };

    void engine_loop();
    // Under serve_mu_ held exclusively: a power-on reset asked for, then CC changes and the
    // ready delay. True when a register changed.
    bool take_registers();
    // Under serve_mu_ held exclusively: CC changes and the ready delay.
    bool poll_registers();
    // Under serve_mu_ held either way: only the end of the ready delay.
    bool poll_ready();
    // Whether a reset or a CC change waits for take_registers().
    bool registers_pending() const;
    bool poll_queues();
    // A store into the register window at `phys`.
    void register_stored(uint64_t phys);
    // Serves I/O queue qid (0: every I/O queue) on this thread; false when the engine must
    // look instead.
    bool serve_inline(uint16_t qid);
    // serve_inline for a doorbell offered to a spinning thread (spin::offer_help).
    static void serve_offered(void* self, uint32_t qid);
    // The SQ's entry at its head is a Read of 32 KiB or more (a look before the command is
    // fetched: a doorbell may bring others behind it).
    bool large_read_next(const Sq& sq) const;
    // Serves I/O queue qid under serve_mu_ (either mode) unless another thread serves it now,
    // which is then asked to look again before it lets go. Sets `*served` when this thread
    // served a command; false when it stopped because the queues are not to be served now.
    bool serve_queue(uint16_t qid, bool* served);
    // The I/O queues may be served beside the engine: enabled, no reset, no register change
    // pending, no fatal status.
    bool queues_ready() const;
    bool service_sq(uint16_t qid);
    bool post_completion(uint16_t sqid, uint16_t cid, uint32_t sqhd, const NvmeCompletion& c);
    bool post_deferred();
    void enable();
    void disable();
    void shutdown();
    void set_fatal();
    void power_on_reset();  // engine thread
    // Writes the health counters to the state directory, one save at a time.
    void save_health();
    void save_health_locked();  // health_mu_ held
    // Strict mode: a doorbell of a queue that does not exist was written (a host that did not
    // set the controller up again after a reset); CSTS.CFS.
    void check_stray_doorbells();  // engine thread
    uint32_t reg32(uint32_t offset) const;
    void set_reg32(uint32_t offset, uint32_t value);
    uint64_t reg64(uint32_t offset) const;
    uint32_t sq_doorbell(uint16_t qid) const;
    uint32_t cq_doorbell(uint16_t qid) const;

    // `due_ns` (sim clock) is set when a delay rule holds the completion back; it counts
    // from the fetch of the command.
    NvmeCompletion execute_from_queue(uint16_t qid, const NvmeCommand& cmd, bool* never_complete,
                                      uint64_t* due_ns);
    NvmeCompletion execute(bool admin, const NvmeCommand& cmd, uint8_t* data, uint32_t len);
    NvmeCompletion admin_command(const NvmeCommand& cmd, uint8_t* data, uint32_t len);
    // With `pages`, a Read or Write moves its data between the media and these host ranges
    // instead of `data`.
    NvmeCompletion io_command(const NvmeCommand& cmd, uint8_t* data, uint32_t len,
                              const std::vector<iovec>* pages = nullptr);
    NvmeCompletion create_cq(const NvmeCommand& cmd);
    NvmeCompletion create_sq(const NvmeCommand& cmd);
    NvmeCompletion delete_sq(const NvmeCommand& cmd);
    NvmeCompletion delete_cq(const NvmeCommand& cmd);
    NvmeNamespaceMedia* media(uint32_t nsid) const;

    const NvmeModelDesc desc_;
    SimPhys& phys_;
    const uint64_t bar0_phys_;
    uint8_t* bar0_ = nullptr;
    std::vector<std::unique_ptr<NvmeNamespaceMedia>> media_;  // one per namespace, fixed

    mutable std::mutex mu_;                  // queue tables, features, counters, rules
    std::vector<Sq> sqs_;                    // guarded by mu_; index = qid
    std::vector<Cq> cqs_;                    // guarded by mu_
    std::vector<Deferred> deferred_;         // guarded by mu_
    NvmeFeatureState features_;              // guarded by mu_
    NvmeHealthCounters counters_;            // guarded by mu_
    std::atomic<bool> health_dirty_{false};  // counters changed since the last save
    std::mutex health_mu_;                   // one save at a time; before mu_
    std::chrono::steady_clock::time_point next_health_save_{};  // guarded by health_mu_
    std::map<uint16_t, uint8_t> smart_bytes_;                   // guarded by mu_
    std::vector<int> rule_ids_;            // guarded by mu_; the fault engine's
    std::shared_ptr<OpalModel> opal_;      // guarded by mu_
    std::function<void(int)> event_sink_;  // guarded by mu_
    // Held shared by whoever serves the queues: the engine for each of its passes, and the
    // threads that rang I/O queues' doorbells, each serving its own queue beside the others,
    // as a drive works on its queues at once. The engine, or the thread that stored a
    // register, holds it exclusively for a register change or a reset. The fields below are
    // written only so (ready_pending_ is also cleared under it held shared, by the one that
    // sees the ready delay end); the atomic ones are also read without it.
    std::shared_mutex serve_mu_;
    std::atomic<uint32_t> last_cc_{0};
    std::atomic<bool> enabled_{false};
    uint64_t ready_at_ns_ = 0;  // sim clock
    std::atomic<bool> ready_pending_{false};
    // One server at a time per SQ: a thread that finds its queue served by another asks that
    // one to look again.
    struct QueueServer {
        std::mutex mu;
        std::atomic<bool> asked{false};  // a doorbell rang since the server's last look
    };
    std::unique_ptr<QueueServer[]> servers_;   // one per SQ slot, fixed
    std::atomic<bool> cq_stalled_{false};      // an SQ waits for room in its CQ

    std::vector<uint32_t> stray_seen_;       // engine thread; doorbell values reported
    std::atomic<uint64_t> resets_asked_{0};  // power_cycle() tickets
    std::atomic<uint64_t> resets_done_{0};
    std::condition_variable reset_cv_;  // with wake_mu_
    std::atomic<bool> removed_{false};
    std::atomic<bool> strict_{true};
    std::atomic<uint32_t> smart_hang_ms_{0};
    std::atomic<int> hanging_smart_reads_{0};
    std::atomic<bool> stop_{false};
    std::mutex stop_mu_;  // one joiner of the engine
    std::mutex wake_mu_;
    std::condition_variable wake_cv_;
    bool wake_ = false;  // guarded by wake_mu_
    std::thread engine_;
};

}  // namespace lumra::sim
