// The command executor of a simulated NVMe controller: admin and NVM command sets.
#include <cstring>

#include "lumrasim/clock.h"
#include "lumrasim/faults.h"
#include "lumrasim/nvme_controller.h"
#include "lumrasim/opal_model.h"
#include "lumrasim/sim_phys.h"
#include "nvme_media.h"
#include "nvme_prp.h"

namespace lumra::sim {
namespace {

namespace op {
// Admin and NVM opcodes overlap: 0x01 is Create SQ on queue 0 and Write on any other, 0x02 is Get
// Log Page or Read. An opcode therefore means something only together with its queue kind.
constexpr uint8_t kDeleteSq = 0x00, kCreateSq = 0x01, kGetLogPage = 0x02, kDeleteCq = 0x04,
                  kCreateCq = 0x05, kIdentify = 0x06, kAbort = 0x08, kSetFeatures = 0x09,
                  kGetFeatures = 0x0A, kSecuritySend = 0x81, kSecurityReceive = 0x82;
constexpr uint8_t kFlush = 0x00, kWrite = 0x01, kRead = 0x02, kCompare = 0x05,
                  kWriteZeroes = 0x08, kDatasetManagement = 0x09;
}  // namespace op

enum class Direction { kNone, kToController, kFromController };

// The default moves nothing, which suits commands without data and unknown opcodes.
struct Transfer {
    Direction direction = Direction::kNone;
    uint64_t bytes = 0;
};

// What a command moves through its PRPs; the length comes from the command itself.
Transfer transfer_of(bool admin, const NvmeCommand& c, const NvmeModelDesc& d) {
    if (admin) {
        switch (c.opcode()) {
        case op::kIdentify: return {Direction::kFromController, kNvmeIdentifyBytes};
        case op::kGetLogPage:
            // The upper half of cdw10 is a zero-based count of dwords: 0x007F0002 gives (127 + 1)
            // * 4 = 512 bytes.
            return {Direction::kFromController, ((uint64_t(c.cdw(10)) >> 16) + 1) * 4};
        case op::kSecuritySend: return {Direction::kToController, c.cdw(11)};
        case op::kSecurityReceive: return {Direction::kFromController, c.cdw(11)};
        default: return {};
        }
    }
    const NvmeModelNamespace* ns = d.find_namespace(c.nsid());
    // An unknown namespace still gets a length, with 512-byte blocks. The command is refused
    // later, by io_command.
    const uint64_t lba = ns ? ns->lba_bytes() : 512;
    switch (c.opcode()) {
    case op::kWrite:
    case op::kCompare: return {Direction::kToController, c.nlb() * lba};
    case op::kRead: return {Direction::kFromController, c.nlb() * lba};
    case op::kDatasetManagement:
        // The range count is zero-based and each range takes 16 bytes, so 0 means one range and
        // 255 means 256 ranges, or 4096 bytes.
        return {Direction::kToController, ((c.cdw(10) & 0xFF) + 1) * 16ull};
    default: return {};
    }
}

}  // namespace

// Runs one command fetched from a queue: injected faults first, then the transfer limit and the
// PRP walk, then the command itself. When *never_complete is set the returned completion means
// nothing. *due_ns is written only for an injected delay.
NvmeCompletion NvmeController::execute_from_queue(uint16_t qid, const NvmeCommand& cmd,
                                                  bool* never_complete, uint64_t* due_ns) {
    const bool admin = qid == 0;
    // The command's own delay or hang: the engine goes on with the other commands.
    const faults::Action fault = SIM_FAULT_POINT_DEFERRED(
        admin ? "nvme.admin" : "nvme.io",
        {{"controller", desc_.name},
         {"qid", qid},
         {"opcode", cmd.opcode()},
         {"lba", admin ? nlohmann::json::array({0, 0})
                       : nlohmann::json::array({cmd.slba(), cmd.slba() + cmd.nlb() - 1})}});
    if (fault.kind == faults::Kind::status) {
        const nlohmann::json& st = fault.params.contains("status") ? fault.params["status"] : fault.params;
        const uint16_t sct = st.value("sct", 0), sc = st.value("sc", 0);
        // The status type goes in bits 8 to 10 above the 8-bit code, so type 2 with code 0x81
        // gives 0x281.
        return {uint16_t((sct & 7) << 8 | (sc & 0xFF)), 0};
    }
    if (fault.kind == faults::Kind::fail) return {uint16_t(fault.code), 0};
    if (fault.kind == faults::Kind::never_complete || fault.kind == faults::Kind::hang) {
        *never_complete = true;
        return {};
    }
    // The delay is in milliseconds. The command still executes now; only its due time moves.
    if (fault.kind == faults::Kind::delay) *due_ns = clock::now_ns() + fault.n * 1000000;
    const Transfer t = transfer_of(admin, cmd, desc_);
    // MDTS is a power of two in 4096-byte units, so 5 allows 128 KiB, and 0 means no limit. Admin
    // commands are not held to it.
    if (!admin && desc_.mdts && t.bytes > (uint64_t(4096) << desc_.mdts))
        return {nvme_status::kInvalidField, 0};
    std::vector<PhysSegment> segments;
    if (t.direction != Direction::kNone) {
        // Walked before execution, so a bad pointer fails the command before any media or state
        // changes.
        if (uint16_t st = walk_prps(phys_, cmd.prp1(), cmd.prp2(), t.bytes, segments))
            return {st, 0};
    }
    // Reads and writes move between the media and the host pages of their PRPs directly.
    if (!admin && (cmd.opcode() == op::kRead || cmd.opcode() == op::kWrite)) {
        std::vector<iovec> pages;
        host_vectors(phys_, segments, pages);
        return io_command(cmd, nullptr, uint32_t(t.bytes), &pages);
    }
    // Everything other than reads and writes is staged in this buffer, which is empty for commands
    // without data.
    std::vector<uint8_t> data(t.bytes);
    if (t.direction == Direction::kToController) gather_segments(phys_, segments, data.data());
    NvmeCompletion done = admin ? admin_command(cmd, data.data(), uint32_t(data.size()))
                                : io_command(cmd, data.data(), uint32_t(data.size()));
    // A failed command leaves the host's pages as they were.
    if (done.status == 0 && t.direction == Direction::kFromController)
        scatter_segments(phys_, segments, data.data());
    return done;
}

// Runs an admin command on a caller's buffer, with no queue, PRPs or fault injection. Queue
// creation and deletion are refused here and work only through execute_from_queue.
NvmeCompletion NvmeController::execute_admin(const NvmeCommand& cmd, uint8_t* data,
                                             uint32_t data_len) {
    switch (cmd.opcode()) {
    case op::kCreateSq:
    case op::kCreateCq:
    case op::kDeleteSq:
    case op::kDeleteCq: return {nvme_status::kInvalidOpcode, 0};
    default: break;
    }
    if (removed_.load()) return {nvme_status::kInternalError, 0};
    const Transfer t = transfer_of(true, cmd, desc_);
    // The length the command asks for must fit the caller's buffer; nothing is truncated.
    if (t.bytes > data_len) return {nvme_status::kInvalidField, 0};
    return admin_command(cmd, data, uint32_t(t.bytes));
}

// The counterpart for NVM commands. The transfer limit is not applied, and busy time and media
// errors are accounted for here.
NvmeCompletion NvmeController::execute_io(const NvmeCommand& cmd, uint8_t* data,
                                          uint32_t data_len) {
    if (removed_.load()) return {nvme_status::kInternalError, 0};
    const Transfer t = transfer_of(false, cmd, desc_);
    if (t.bytes > data_len) return {nvme_status::kInvalidField, 0};
    const uint64_t started_ns = clock::now_ns();
    const NvmeCompletion done = io_command(cmd, data, uint32_t(t.bytes));
    std::lock_guard lock(mu_);
    counters_.count_busy(clock::now_ns() - started_ns);
    // Type 2 is the media and data integrity class, so a status such as 0x281 counts as a media
    // error.
    if ((done.status >> 8) == 2) ++counters_.media_errors;
    health_dirty_ = true;
    return done;
}

// `data` must hold `len` bytes. The queue handlers and the cases below take mu_ themselves, so
// callers must not hold it.
NvmeCompletion NvmeController::admin_command(const NvmeCommand& cmd, uint8_t* data,
                                             uint32_t len) {
    switch (cmd.opcode()) {
    case op::kCreateCq: return create_cq(cmd);
    case op::kCreateSq: return create_sq(cmd);
    case op::kDeleteSq: return delete_sq(cmd);
    case op::kDeleteCq: return delete_cq(cmd);
    case op::kIdentify: {
        const uint8_t cns = uint8_t(cmd.cdw(10));
        NvmeIdentifyPage page;
        if (cns == 0) {
            if (cmd.nsid() == 0 || cmd.nsid() == 0xFFFFFFFFu) return {nvme_status::kInvalidNamespace, 0};
            // Stays -1 unless deallocated blocks read as zeros (DLFEAT 1), the media is usable and
            // part of it is unallocated. Otherwise the allocated bytes are rounded up to blocks:
            // 4097 bytes in 512-byte blocks count as 9.
            int64_t nuse = -1;
            if (NvmeNamespaceMedia* m = media(cmd.nsid()); m && desc_.dlfeat == 1 && m->ok() &&
                                                           m->allocated_bytes() < m->bytes())
                nuse = int64_t((m->allocated_bytes() + m->lba_bytes() - 1) / m->lba_bytes());
            page = nvme_identify_namespace(desc_, cmd.nsid(), nuse);
        } else if (cns == 1) {
            page = nvme_identify_controller(desc_);
        } else if (cns == 2) {
            page = nvme_active_namespace_list(desc_, cmd.nsid());
        } else {
            return {nvme_status::kInvalidField, 0};
        }
        std::memcpy(data, page.data(), std::min<uint32_t>(len, kNvmeIdentifyBytes));
        return {};
    }
    case op::kGetLogPage: {
        // The log identifier is the low byte, and only the SMART log (0x02) is served.
        if ((cmd.cdw(10) & 0xFF) != 0x02) return {nvme_status::kInvalidLogPage, 0};
        // Simulates a stuck SMART read by holding this thread. The loop sleeps again if a sleep
        // ends early, and mu_ is not held meanwhile, so the wait does not block its other users.
        if (uint32_t hang = smart_hang_ms_.load()) {
            const uint64_t until = clock::now_ns() + uint64_t(hang) * 1000000;
            ++hanging_smart_reads_;
            for (uint64_t now = clock::now_ns(); now < until; now = clock::now_ns())
                clock::sleep_for(std::chrono::nanoseconds(until - now));
            --hanging_smart_reads_;
        }
        // Overrides go into a copy, so they shape this page without changing the controller's
        // description. The lock covers only the copying; the page is built outside it.
        NvmeModelDesc with_hooks = desc_;
        NvmeHealthCounters counters;
        {
            std::lock_guard lock(mu_);
            counters = counters_;
            for (const auto& [offset, value] : smart_bytes_)
                with_hooks.smart.byte_overrides[offset] = value;
        }
        const NvmeSmartPage page = nvme_smart_log(with_hooks, counters);
        // A request longer than the log gets zeros after it, and a shorter one gets only its
        // beginning.
        std::memset(data, 0, len);
        std::memcpy(data, page.data(), std::min<uint32_t>(len, kNvmeSmartLogBytes));
        return {};
    }
    case op::kAbort: return {0, 1};  // bit 0 set: the command was not aborted
    case op::kSetFeatures:
    case op::kGetFeatures: {
        NvmeCompletion done;
        // Guards features_, whose write cache setting io_command reads under the same lock.
        std::lock_guard lock(mu_);
        const uint8_t fid = uint8_t(cmd.cdw(10));
        done.status = cmd.opcode() == op::kSetFeatures
                          ? nvme_set_feature(desc_, features_, fid, cmd.cdw(11), &done.dw0)
                          : nvme_get_feature(desc_, features_, fid, &done.dw0);
        return done;
    }
    case op::kSecuritySend:
    case op::kSecurityReceive: {
        // OACS bit 0 announces Security Send and Receive.
        if (!(desc_.oacs & 1)) return {nvme_status::kInvalidOpcode, 0};
        // The protocol is the top byte of cdw10 and the ComID the 16 bits below it: 0x01000100 is
        // protocol 1, ComID 1.
        const uint8_t protocol = uint8_t(cmd.cdw(10) >> 24);
        const uint16_t comid = uint16_t(cmd.cdw(10) >> 8);
        std::shared_ptr<OpalModel> tper = opal();
        if (cmd.opcode() == op::kSecurityReceive) {
            // Cleared first, so without an Opal model a receive succeeds with zeros. A send is
            // then accepted and has no effect.
            std::memset(data, 0, len);
            if (tper) return {tper->if_recv(protocol, comid, data, len), 0};
        } else if (tper) {
            return {tper->if_send(protocol, comid, data, len), 0};
        }
        return {};
    }
    default: return {nvme_status::kInvalidOpcode, 0};
    }
}

// Peeks at the command at the queue's head without consuming it. Whatever cannot be inspected,
// such as a head out of range or an unknown namespace, counts as not large. With 512-byte blocks,
// 64 blocks reach the limit and 63 do not.
bool NvmeController::large_read_next(const Sq& sq) const {
    constexpr uint64_t kLargeReadBytes = 32 * 1024;
    if (sq.entries == 0 || sq.head >= sq.entries) return false;
    const uint64_t at = sq.base + uint64_t(sq.head) * 64;
    // Must come before host(), since the queue's base and head alone do not prove that the entry
    // lies in simulated memory.
    if (!phys_.contains(at, 64)) return false;
    NvmeCommand cmd;
    std::memcpy(cmd.dw, phys_.host(at), 64);
    if (cmd.opcode() != op::kRead) return false;
    const NvmeNamespaceMedia* m = media(cmd.nsid());
    return m != nullptr && uint64_t(cmd.nlb()) * m->lba_bytes() >= kLargeReadBytes;
}

// With `pages` given, reads and writes use those and `data` may be null. Compare and Dataset
// Management need `data` with `len` bytes, as transfer_of sizes it.
NvmeCompletion NvmeController::io_command(const NvmeCommand& cmd, uint8_t* data, uint32_t len,
                                          const std::vector<iovec>* pages) {
    NvmeNamespaceMedia* m = media(cmd.nsid());
    const NvmeModelNamespace* ns = desc_.find_namespace(cmd.nsid());
    if (!m || !ns) return {nvme_status::kInvalidNamespace, 0};
    if (!m->ok()) return {nvme_status::kInternalError, 0};
    const uint8_t opc = cmd.opcode();
    // Flush has no range, and Dataset Management checks its own list below. For the rest, a
    // namespace of 1000 blocks takes 8 blocks at SLBA 992 but not at 993.
    const bool ranged = opc == op::kRead || opc == op::kWrite || opc == op::kWriteZeroes ||
                        opc == op::kCompare;
    // Compared so that an SLBA near 2^64 cannot wrap past the end of the namespace.
    if (ranged && (cmd.nlb() > ns->nsze() || cmd.slba() > ns->nsze() - cmd.nlb()))
        return {nvme_status::kLbaOutOfRange, 0};
    // Compare is held to the read lock because it reveals media contents, and Write Zeroes to the
    // write lock because it changes them.
    if (std::shared_ptr<OpalModel> tper = opal()) {
        if ((opc == op::kRead || opc == op::kCompare) && tper->read_locked())
            return {nvme_status::kAccessDenied, 0};
        if ((opc == op::kWrite || opc == op::kWriteZeroes) && tper->write_locked())
            return {nvme_status::kAccessDenied, 0};
    }
    switch (opc) {
    case op::kRead:
        if (!(pages ? m->readv(cmd.slba(), cmd.nlb(), *pages) : m->read(cmd.slba(), cmd.nlb(), data)))
            return {nvme_status::kUnrecoveredReadError, 0};
        {
            // Reached only after the media delivered, so failed reads are not counted.
            std::lock_guard lock(mu_);
            counters_.count_read(len);
            health_dirty_ = true;
        }
        return {};
    case op::kWrite: {
        bool cache;
        {
            // Released before the media is touched, so a slow write does not block other users of
            // mu_.
            std::lock_guard lock(mu_);
            // A write with Force Unit Access is on the media when it completes.
            cache = features_.volatile_write_cache && !cmd.fua();
            counters_.count_write(len);
            health_dirty_ = true;
        }
        if (!(pages ? m->writev(cmd.slba(), cmd.nlb(), *pages, cache)
                    : m->write(cmd.slba(), cmd.nlb(), data, cache)))
            return {nvme_status::kDataTransferError, 0};
        return {};
    }
    case op::kFlush:
        return m->flush() ? NvmeCompletion{} : NvmeCompletion{nvme_status::kInternalError, 0};
    case op::kWriteZeroes:
        // ONCS announces the optional commands: bit 3 for Write Zeroes, and further down bit 0 for
        // Compare and bit 2 for Dataset Management.
        if (!(desc_.oncs & 0x08)) return {nvme_status::kInvalidOpcode, 0};
        return m->write_zeroes(cmd.slba(), cmd.nlb()) ? NvmeCompletion{}
                                                      : NvmeCompletion{nvme_status::kDataTransferError, 0};
    case op::kCompare: {
        if (!(desc_.oncs & 0x01)) return {nvme_status::kInvalidOpcode, 0};
        // The media is read into a scratch buffer, so a read failure and a mismatch get different
        // statuses.
        std::vector<uint8_t> media_bytes(len);
        if (!m->read(cmd.slba(), cmd.nlb(), media_bytes.data()))
            return {nvme_status::kUnrecoveredReadError, 0};
        return std::memcmp(media_bytes.data(), data, len) == 0
                   ? NvmeCompletion{}
                   : NvmeCompletion{nvme_status::kCompareFailure, 0};
    }
    case op::kDatasetManagement: {
        if (!(desc_.oncs & 0x04)) return {nvme_status::kInvalidOpcode, 0};
        if (!(cmd.cdw(11) & 0x04)) return {};  // only attributes, nothing to do
        const uint32_t ranges = (cmd.cdw(10) & 0xFF) + 1;
        // The whole list is checked before anything is deallocated, so one bad range late in the
        // list leaves the media unchanged. An entry holds its block count at byte 4 and its SLBA
        // at byte 8.
        for (uint32_t i = 0; i < ranges; ++i) {
            uint32_t blocks;
            uint64_t slba;
            std::memcpy(&blocks, data + 16 * i + 4, 4);
            std::memcpy(&slba, data + 16 * i + 8, 8);
            if (blocks > ns->nsze() || slba > ns->nsze() - blocks) return {nvme_status::kLbaOutOfRange, 0};
        }
        // Without DLFEAT 1 the data stays readable after a deallocation.
        if (desc_.dlfeat != 1) return {};
        // Here a failure can leave earlier ranges already deallocated.
        for (uint32_t i = 0; i < ranges; ++i) {
            uint32_t blocks;
            uint64_t slba;
            std::memcpy(&blocks, data + 16 * i + 4, 4);
            std::memcpy(&slba, data + 16 * i + 8, 8);
            if (!m->deallocate(slba, blocks)) return {nvme_status::kInternalError, 0};
        }
        return {};
    }
    default: return {nvme_status::kInvalidOpcode, 0};
    }
}

// The queue id is the low half of cdw10 and the zero-based size the high half: 0x00FF0003 asks for
// queue 3 with 256 entries.
NvmeCompletion NvmeController::create_cq(const NvmeCommand& cmd) {
    const uint16_t qid = uint16_t(cmd.cdw(10));
    const uint32_t entries = (cmd.cdw(10) >> 16) + 1;
    std::lock_guard lock(mu_);
    if (qid == 0 || qid >= cqs_.size() || cqs_[qid].exists)
        return {nvme_status::kInvalidQueueIdentifier, 0};
    // MQES is zero-based too, so 1023 allows 1024 entries. A ring needs two entries because one
    // always stays free to tell full from empty.
    if (entries < 2 || entries > uint32_t(desc_.mqes) + 1) return {nvme_status::kInvalidQueueSize, 0};
    if (!(cmd.cdw(11) & 1)) return {nvme_status::kInvalidField, 0};  // CAP.CQR: contiguous only
    // Completion entries take 16 bytes, so the whole ring must lie in simulated memory: 256
    // entries need 4096 bytes.
    if (cmd.prp1() % 4096 || !phys_.contains(cmd.prp1(), uint64_t(entries) * 16))
        return {nvme_status::kInvalidField, 0};
    cqs_[qid] = Cq{true, cmd.prp1(), entries, 0, 0, true};
    return {};
}

// The completion queue must be created first, because a submission queue names the one its
// completions go to. Several may name the same one.
NvmeCompletion NvmeController::create_sq(const NvmeCommand& cmd) {
    const uint16_t qid = uint16_t(cmd.cdw(10));
    const uint32_t entries = (cmd.cdw(10) >> 16) + 1;
    const uint16_t cqid = uint16_t(cmd.cdw(11) >> 16);
    std::lock_guard lock(mu_);
    if (qid == 0 || qid >= sqs_.size() || sqs_[qid].exists)
        return {nvme_status::kInvalidQueueIdentifier, 0};
    if (entries < 2 || entries > uint32_t(desc_.mqes) + 1) return {nvme_status::kInvalidQueueSize, 0};
    // Queue 0 is refused as a target, so I/O completions cannot land in the admin completion
    // queue.
    if (cqid == 0 || cqid >= cqs_.size() || !cqs_[cqid].exists)
        return {nvme_status::kCompletionQueueInvalid, 0};
    if (!(cmd.cdw(11) & 1)) return {nvme_status::kInvalidField, 0};
    if (cmd.prp1() % 4096 || !phys_.contains(cmd.prp1(), uint64_t(entries) * 64))
        return {nvme_status::kInvalidField, 0};
    sqs_[qid] = Sq{true, cmd.prp1(), entries, 0, cqid};
    return {};
}

NvmeCompletion NvmeController::delete_sq(const NvmeCommand& cmd) {
    const uint16_t qid = uint16_t(cmd.cdw(10));
    std::lock_guard lock(mu_);
    // Queue 0 cannot be deleted by command, and neither can a queue that was not created.
    if (qid == 0 || qid >= sqs_.size() || !sqs_[qid].exists)
        return {nvme_status::kInvalidQueueIdentifier, 0};
    sqs_[qid] = Sq{};
    // The host's next tail for a recreated queue starts from 0.
    std::memset(bar0_ + kNvmeDoorbellBase + 2u * qid * desc_.doorbell_stride_bytes(), 0, 4);
    return {};
}

NvmeCompletion NvmeController::delete_cq(const NvmeCommand& cmd) {
    const uint16_t qid = uint16_t(cmd.cdw(10));
    std::lock_guard lock(mu_);
    if (qid == 0 || qid >= cqs_.size() || !cqs_[qid].exists)
        return {nvme_status::kInvalidQueueIdentifier, 0};
    // The host must delete every submission queue that names this one first, or their completions
    // would have nowhere to go.
    for (const auto& sq : sqs_)
        if (sq.exists && sq.cqid == qid) return {nvme_status::kInvalidQueueDeletion, 0};
    cqs_[qid] = Cq{};
    // Head doorbells sit at the odd positions: queue 3 with a 4-byte stride is at (2 * 3 + 1) * 4
    // = 28 bytes from the base. Clearing it keeps a recreated queue from starting with the old
    // head.
    std::memset(bar0_ + kNvmeDoorbellBase + (2u * qid + 1) * desc_.doorbell_stride_bytes(), 0, 4);
    return {};
}

}  // namespace lumra::sim
