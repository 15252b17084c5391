/*
 * Drives one NVMe controller through its register window and through queues kept in simulated
 * physical memory. bring_up() has to succeed first: it resets the controller, starts the admin
 * queue, reads the Identify pages and creates the private I/O pair. Block reads, writes, flush and
 * deallocation then go through io(), and like admin() it ends in run(), which posts one command
 * and polls for its answer. These commands share one staging area, so mu_ is held from the copy in
 * to the copy out.
 */
#include "controller_host.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "lumrasim/clock.h"
#include "lumrasim/sim_phys.h"

namespace lumra::sim {
namespace {

constexpr uint32_t kStagingPages = 512;
constexpr uint32_t kAdminEntries = 64;
constexpr uint32_t kPrivateEntries = 64;
constexpr uint32_t kCommandTimeoutMs = 10000;

constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorNotReady = 21;

}  // namespace

ControllerHost::Memory ControllerHost::allocate_memory(SimPhys& phys, uint64_t private_floor,
                                                       const std::string& who) {
    Memory m;
    // A submission entry takes 64 bytes and a completion entry 16, so 64 entries need 4096 and
    // 1024 bytes.
    m.admin_sq = phys.allocate(private_floor, kAdminEntries * 64, 4096, "admin SQ " + who);
    m.admin_cq = phys.allocate(private_floor, kAdminEntries * 16, 4096, "admin CQ " + who);
    m.private_sq = phys.allocate(private_floor, kPrivateEntries * 64, 4096, "private SQ " + who);
    m.private_cq = phys.allocate(private_floor, kPrivateEntries * 16, 4096, "private CQ " + who);
    m.staging = phys.allocate(private_floor, kStagingPages * 4096, 4096, "staging " + who);
    m.prp_lists = phys.allocate(private_floor, 4096, 4096, "PRP list " + who);
    if (!m.admin_sq || !m.admin_cq || !m.private_sq || !m.private_cq || !m.staging || !m.prp_lists)
        throw std::runtime_error("out of simulated physical memory");
    return m;
}

ControllerHost::ControllerHost(SimPhys& phys, std::shared_ptr<NvmeController> ctrl,
                               const Memory& memory)
    : phys_(phys), ctrl_(std::move(ctrl)) {
    admin_.sq = memory.admin_sq;
    admin_.cq = memory.admin_cq;
    private_.sq = memory.private_sq;
    private_.cq = memory.private_cq;
    staging_ = memory.staging;
    prp_lists_ = memory.prp_lists;
    admin_.entries = kAdminEntries;
    private_.entries = kPrivateEntries;
    // List entry i - 1 holds staging page i, because page 0 goes into PRP1 of the command. Filled
    // once, the list serves every transfer of more than two pages: 511 entries of 8 bytes take
    // 4088 bytes and fit its one page.
    for (uint32_t i = 1; i < kStagingPages; ++i) {
        const uint64_t page = staging_ + 4096ull * i;
        std::memcpy(phys_.host(prp_lists_ + 8ull * (i - 1)), &page, 8);
    }
}

// The release store makes queue entries written earlier visible to whoever loads the new doorbell
// value with acquire order; the controller is told only after the value is in place.
void ControllerHost::write_reg(uint32_t offset, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(ctrl_->bar0() + offset), value, __ATOMIC_RELEASE);
    ctrl_->registers_written();
}

uint32_t ControllerHost::read_reg(uint32_t offset) const {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(ctrl_->bar0() + offset),
                           __ATOMIC_ACQUIRE);
}

// Polls until the masked status bits equal `value`; the status is looked at once even when the
// time-out is 0.
bool ControllerHost::wait_csts(uint32_t mask, uint32_t value, uint32_t timeout_ms) {
    // CAP.TO is sim time, like the controller's ready delay it bounds.
    const uint64_t until = clock::now_ns() + uint64_t(timeout_ms) * 1000000;
    do {
        const uint32_t csts = ctrl_->status();
        if ((csts & 2) && !(mask & 2)) return false;  // fatal status, unless waited out
        if ((csts & mask) == value) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    } while (clock::now_ns() < until);
    return false;
}

uint32_t ControllerHost::bring_up() {
    std::lock_guard lock(mu_);
    // CAP.TO counts units of 500 ms: 20 gives 10000 ms, and 0 is raised to 500 ms.
    const uint32_t timeout_ms = std::max<uint32_t>(500, uint32_t(ctrl_->desc().to) * 500);
    write_reg(kNvmeRegCc, 0);
    // The reset also clears a fatal status, so that is waited out here, not taken as failure.
    if (!wait_csts(3, 0, timeout_ms)) return kErrorNotReady;
    // Both sides start again at entry 0. The controller writes its first lap with phase 1, so the
    // completion entries must be zeroed, or one left from before the reset could pass for a new
    // answer.
    admin_.tail = admin_.head = 0;
    admin_.phase = true;
    private_.tail = private_.head = 0;
    private_.phase = true;
    std::memset(phys_.host(admin_.sq), 0, kAdminEntries * 64);
    std::memset(phys_.host(admin_.cq), 0, kAdminEntries * 16);
    // Queue sizes are zero-based, 63 in each half for 64 entries. The sizes and base addresses
    // have to be set before CC.EN, since the controller takes them over when it is enabled.
    write_reg(kNvmeRegAqa, (kAdminEntries - 1) | (kAdminEntries - 1) << 16);
    write_reg(kNvmeRegAsq, uint32_t(admin_.sq));
    write_reg(kNvmeRegAsq + 4, uint32_t(admin_.sq >> 32));
    write_reg(kNvmeRegAcq, uint32_t(admin_.cq));
    write_reg(kNvmeRegAcq + 4, uint32_t(admin_.cq >> 32));
    // CC.EN is 1, and the entry sizes are given as powers of two: 6 for 64-byte submissions, 4 for
    // 16-byte completions.
    write_reg(kNvmeRegCc, 1 | 6u << 16 | 4u << 20);
    if (!wait_csts(1, 1, timeout_ms)) return kErrorNotReady;

    NvmeCommand id;
    id.set_opcode_cid(0x06, 0);
    // CNS 1 asks for the controller page; the second Identify below uses CNS 0 with namespace 1.
    id.dw[10] = 1;
    if (run(admin_, id, id_ctrl_.data(), 4096, false).status) return kErrorIoDevice;
    id.dw[1] = 1;
    id.dw[10] = 0;
    if (run(admin_, id, id_ns_.data(), 4096, false).status) return kErrorIoDevice;

    NvmeCommand queues;
    queues.set_opcode_cid(0x09, 0);
    queues.dw[10] = kNvmeFeatureNumberOfQueues;
    // Zero-based too: 64 asks for 65 queues of each kind, 64 for the GPU and one private.
    queues.dw[11] = 64u << 16 | 64u;
    const NvmeCompletion granted = run(admin_, queues, nullptr, 0, false);
    if (granted.status) return kErrorIoDevice;
    // The smaller of the two grants counts, as each pair needs one of both. An answer of
    // 0x00070009 gives min(9, 7) + 1 = 8 pairs: 7 for the GPU, and qid 8 for the private one. A
    // grant of a single pair leaves none for the GPU and fails below.
    const int granted_sqs = int(std::min(granted.dw0 & 0xFFFF, granted.dw0 >> 16)) + 1;
    // The private queue takes the qid after the GPU's queues, so it must be granted too.
    io_queues_ = std::min(granted_sqs - 1, 64);
    if (io_queues_ < 1) return kErrorIoDevice;
    return create_pair(uint16_t(io_queues_ + 1), kPrivateEntries, private_.sq, private_.cq);
}

// Called with mu_ held. The completion queue is created first because the submission queue names
// it in the upper half of dw[11], and the controller refuses one that does not exist.
uint32_t ControllerHost::create_pair(uint16_t qid, uint32_t entries, uint64_t sq, uint64_t cq) {
    NvmeCommand c;
    c.set_opcode_cid(0x05, 0);
    c.set_prp(cq, 0);
    c.dw[10] = qid | (entries - 1) << 16;
    c.dw[11] = 1;  // physically contiguous, interrupts off
    if (run(admin_, c, nullptr, 0, false).status) return kErrorIoDevice;
    NvmeCommand s;
    s.set_opcode_cid(0x01, 0);
    s.set_prp(sq, 0);
    s.dw[10] = qid | (entries - 1) << 16;
    s.dw[11] = 1 | uint32_t(qid) << 16;
    if (run(admin_, s, nullptr, 0, false).status) return kErrorIoDevice;
    // Only the private pair is driven from this class, so only its indexes and buffers are reset
    // here, before its first command is posted.
    if (qid == uint16_t(io_queues_ + 1)) {
        private_.qid = qid;
        private_.tail = private_.head = 0;
        private_.phase = true;
        std::memset(phys_.host(private_.sq), 0, kPrivateEntries * 64);
        std::memset(phys_.host(private_.cq), 0, kPrivateEntries * 16);
    }
    return 0;
}

// `queues` must not exceed io_queues(): the next qid belongs to the private pair, whose state
// create_pair would reset. The buffers are zeroed before the controller learns of them, so that no
// old phase bit looks like an answer. An error ends the loop and leaves the pairs created so far.
uint32_t ControllerHost::create_io_queues(int queues, int qlen_log2,
                                          const std::function<uint64_t(int)>& sq_base,
                                          const std::function<uint64_t(int)>& cq_base) {
    std::lock_guard lock(mu_);
    const uint32_t entries = 1u << qlen_log2;
    for (int y = 1; y <= queues; ++y) {
        std::memset(phys_.host(sq_base(y)), 0, entries * 64);
        std::memset(phys_.host(cq_base(y)), 0, entries * 16);
        if (uint32_t err = create_pair(uint16_t(y), entries, sq_base(y), cq_base(y))) return err;
    }
    return 0;
}

void ControllerHost::disable() {
    std::lock_guard lock(mu_);
    write_reg(kNvmeRegCc, 0);
    // The result is dropped: after one second the host goes on even if the controller still
    // reports ready.
    wait_csts(1, 0, 1000);
}

void ControllerHost::shutdown() {
    std::lock_guard lock(mu_);
    // A controller that is not enabled gets no shutdown request.
    if (!(read_reg(kNvmeRegCc) & 1)) return;
    write_reg(kNvmeRegCc, read_reg(kNvmeRegCc) | 1u << 14);
    // CSTS.SHST is bits 2 and 3, and the value 2 there means that shutdown processing is complete.
    // A time-out is not reported.
    wait_csts(3u << 2, 2u << 2, 2000);
}

// The low four bits of byte 26 choose a format; the formats start at byte 128, four bytes each,
// with the block size as a power of two in the third. Format 1 with 12 in byte 134 gives 4096. A
// zero there, as before Identify, counts as 512-byte blocks.
uint32_t ControllerHost::lba_bytes() const {
    const uint8_t format = id_ns_[26] & 0xF;
    const uint8_t lbads = id_ns_[128 + 4 * format + 2];
    return 1u << (lbads ? lbads : 9);
}

uint64_t ControllerHost::namespace_bytes() const {
    uint64_t nsze;
    std::memcpy(&nsze, id_ns_.data(), 8);
    return nsze * lba_bytes();
}

// MDTS is a power of two in 4096-byte pages: 5 gives 32 pages, 128 KiB. Zero means no limit of the
// controller's, so the 512 staging pages, 2 MiB, set it.
uint32_t ControllerHost::max_transfer_bytes() const {
    const uint8_t mdts = id_ctrl_[77];
    const uint32_t pages = mdts ? std::min<uint32_t>(1u << mdts, kStagingPages) : kStagingPages;
    return pages * 4096;
}

// Posts one command on `q` and waits for its completion. The caller holds mu_, which keeps the
// queue indexes and the staging pages to this command alone.
NvmeCompletion ControllerHost::run(Pair& q, NvmeCommand cmd, uint8_t* data, uint32_t len,
                                   bool to_controller) {
    if (ctrl_->removed()) return {kNoAnswer, 0};
    if (len > kStagingPages * 4096) return {nvme_status::kInvalidField, 0};
    if (len) {
        if (to_controller) phys_.write(staging_, data, len);
        // PRP2 depends on the length: unused up to 4096 bytes, the second page itself up to 8192,
        // and the address of the list beyond that.
        const uint64_t prp2 = len <= 4096 ? 0 : len <= 8192 ? staging_ + 4096 : prp_lists_;
        cmd.set_prp(staging_, prp2);
    }
    // Replaces the CID set by the caller. A running number per queue lets the loop below tell this
    // command's answer from an older one.
    const uint16_t cid = q.cid++;
    cmd.dw[0] = (cmd.dw[0] & 0xFFFF) | uint32_t(cid) << 16;
    std::memcpy(phys_.host(q.sq + uint64_t(q.tail) * 64), cmd.dw, 64);
    q.tail = (q.tail + 1) % q.entries;
    const uint32_t stride = ctrl_->desc().doorbell_stride_bytes();
    // Each qid has two doorbells, the submission tail and then the completion head: with a stride
    // of 4, qid 8 uses offsets 64 and 68. The entry must be complete in memory before this write.
    write_reg(kNvmeDoorbellBase + 2u * q.qid * stride, q.tail);

    // Sim time, so that a delay rule on the controller meets the same clock.
    const uint64_t until = clock::now_ns() + uint64_t(kCommandTimeoutMs) * 1000000;
    for (;;) {
        const uint32_t* e =
            reinterpret_cast<const uint32_t*>(phys_.host(q.cq + uint64_t(q.head) * 16));
        const uint32_t dw3 = __atomic_load_n(&e[3], __ATOMIC_ACQUIRE);
        // An entry is new when its phase bit equals the expected one, which flips each time the
        // head wraps. The other words are read only after this acquire load, so they belong to the
        // same completion.
        if (bool((dw3 >> 16) & 1) == q.phase) {
            NvmeCompletion done{uint16_t((dw3 >> 17) & 0x7FF), e[0]};
            if (++q.head == q.entries) q.head = 0, q.phase = !q.phase;
            write_reg(kNvmeDoorbellBase + (2u * q.qid + 1) * stride, q.head);
            if (uint16_t(dw3) != cid) continue;  // a late answer of an abandoned command
            // The caller's buffer is filled only on success; after an error it keeps its content.
            if (done.status == 0 && len && !to_controller) phys_.read(staging_, data, len);
            return done;
        }
        if (ctrl_->removed() || clock::now_ns() > until) return {kNoAnswer, 0};
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

NvmeCompletion ControllerHost::admin(NvmeCommand cmd, uint8_t* data, uint32_t len,
                                     bool to_controller) {
    std::lock_guard lock(mu_);
    return run(admin_, cmd, data, len, to_controller);
}

NvmeCompletion ControllerHost::io(NvmeCommand cmd, uint8_t* data, uint32_t len,
                                  bool to_controller) {
    std::lock_guard lock(mu_);
    // qid 0 means that the private pair has not been created; ringing its doorbells would ring the
    // admin queue's.
    if (!private_.qid) return {kNoAnswer, 0};
    return run(private_, cmd, data, len, to_controller);
}

// With a limit of 128 KiB and 512-byte blocks, 600 blocks go out as 256, 256 and 88. mu_ is taken
// anew for each command, so others may run in between, and an error leaves the earlier parts
// already in `out`.
uint32_t ControllerHost::read_lbas(uint64_t lba, uint32_t count, uint8_t* out) {
    const uint32_t per = max_transfer_bytes() / lba_bytes();
    while (count) {
        const uint32_t n = std::min(count, per);
        NvmeCommand c;
        c.set_opcode_cid(0x02, 0);
        c.dw[1] = 1;
        c.set_slba_nlb(lba, n);
        if (uint32_t err = nvme_status_to_win32(io(c, out, n * lba_bytes(), false).status))
            return err;
        lba += n, count -= n, out += uint64_t(n) * lba_bytes();
    }
    return 0;
}

uint32_t ControllerHost::write_lbas(uint64_t lba, uint32_t count, const uint8_t* in) {
    const uint32_t per = max_transfer_bytes() / lba_bytes();
    while (count) {
        const uint32_t n = std::min(count, per);
        NvmeCommand c;
        c.set_opcode_cid(0x01, 0);
        c.dw[1] = 1;
        c.set_slba_nlb(lba, n);
        // The cast is sound because run() only reads the buffer when the data go to the
        // controller. Parts written before an error stay written.
        if (uint32_t err =
                nvme_status_to_win32(io(c, const_cast<uint8_t*>(in), n * lba_bytes(), true).status))
            return err;
        lba += n, count -= n, in += uint64_t(n) * lba_bytes();
    }
    return 0;
}

uint32_t ControllerHost::flush() {
    NvmeCommand c;
    c.set_opcode_cid(0x00, 0);
    c.dw[1] = 1;
    return nvme_status_to_win32(io(c, nullptr, 0, false).status);
}

uint32_t ControllerHost::deallocate_all() {
    uint8_t range[16] = {};
    const uint64_t lbas = namespace_bytes() / lba_bytes();
    // One range covers at most 2^32 - 1 blocks; larger namespaces take several.
    std::vector<uint8_t> ranges;
    for (uint64_t at = 0; at < lbas;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(lbas - at, 0xFFFFFFFFu));
        // A range is 16 bytes: attributes left at 0, the block count at byte 4 and the first block
        // at byte 8. A namespace of 2^32 blocks gives two ranges, of 4294967295 blocks and of 1.
        std::memcpy(range + 4, &n, 4);
        std::memcpy(range + 8, &at, 8);
        ranges.insert(ranges.end(), range, range + 16);
        at += n;
    }
    NvmeCommand c;
    c.set_opcode_cid(0x09, 0);
    c.dw[1] = 1;
    // The number of ranges is zero-based, so two ranges give 1; bit 2 of dw[11] asks for
    // deallocation.
    c.dw[10] = uint32_t(ranges.size() / 16 - 1);
    c.dw[11] = 4;
    return nvme_status_to_win32(io(c, ranges.data(), uint32_t(ranges.size()), true).status);
}

}  // namespace lumra::sim
