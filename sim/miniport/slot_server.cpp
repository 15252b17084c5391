/*
 * Serves NVMe queue pairs that lie in simulated physical memory. Doorbell values read from a
 * shared page tell how far each submission queue may be fetched; each command runs against a media
 * backend, a file or an in-memory block map, and its completion goes into the paired ring. A
 * thread or a caller of poll_once() makes the passes, and one mutex keeps them apart from reset().
 * A second poller executes nothing: it copies changed doorbells to a device's registers and calls
 * a wake function. Both threads sleep through PollWake when a pass finds nothing.
 */
#include "slot_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "lumrasim/sim_phys.h"
#include "../nvme/nvme_prp.h"

namespace lumra::sim {
namespace {

// [lba, lba + count) within the media, written so that an LBA near 2^64 cannot wrap.
bool in_range(uint64_t lba, uint64_t count, uint64_t sectors) {
    // Count is checked first so the subtraction cannot go below zero. With 100 sectors and count
    // 4, lba 96 passes and 97 fails.
    return count <= sectors && lba <= sectors - count;
}

// Unshifted status codes; post() moves them above the phase bit.
constexpr uint16_t kInvalidOpcode = 0x001, kDataTransferError = 0x004, kInternalError = 0x006,
                   kAbortedSqDeletion = 0x008, kLbaOutOfRange = 0x080;

class FileMedia : public SlotMedia {
public:
    // Takes over the descriptor, which the destructor closes.
    FileMedia(int fd, uint64_t bytes, uint32_t sector_bytes)
        : fd_(fd), bytes_(bytes), sector_(sector_bytes) {}
    ~FileMedia() override { ::close(fd_); }
    uint64_t sectors() const override { return bytes_ / 512; }

    bool read(uint64_t lba, uint32_t count, uint8_t* out) override {
        const size_t n = size_t(count) * 512;
        return pread(fd_, out, n, off_t(lba * 512)) == ssize_t(n);
    }
    bool write(uint64_t lba, uint32_t count, const uint8_t* in) override {
        // Keeps the read, merge and write below in one piece; otherwise two writes into the same
        // device sector could each put back the other's old bytes.
        std::lock_guard lock(mu_);
        uint64_t first = lba * 512, end = first + uint64_t(count) * 512;
        if (sector_ == 512 || (first % sector_ == 0 && end % sector_ == 0))
            return pwrite(fd_, in, end - first, off_t(first)) == ssize_t(end - first);
        // Whole device sectors around the range, merged with the new bytes.
        const uint64_t a = first / sector_ * sector_, b = (end + sector_ - 1) / sector_ * sector_;
        // With 4096-byte sectors, lba 9 and count 2 cover bytes 4608 to 5632, so a is 4096, b is
        // 8192 and the new data lands at offset 512 of the buffer.
        std::vector<uint8_t> buf(b - a);
        if (pread(fd_, buf.data(), buf.size(), off_t(a)) != ssize_t(buf.size())) return false;
        std::memcpy(buf.data() + (first - a), in, end - first);
        return pwrite(fd_, buf.data(), buf.size(), off_t(a)) == ssize_t(buf.size());
    }
    // Writes zeros in steps of up to 8 blocks, so a failure midway leaves the earlier steps
    // zeroed.
    bool discard(uint64_t lba, uint64_t count) override {
        std::vector<uint8_t> zeros(512 * 8, 0);
        while (count) {
            const uint32_t n = uint32_t(std::min<uint64_t>(count, 8));
            if (!write(lba, n, zeros.data())) return false;
            lba += n, count -= n;
        }
        return true;
    }

private:
    int fd_;
    uint64_t bytes_;
    uint32_t sector_;
    std::mutex mu_;
};

class SparseMedia : public SlotMedia {
public:
    uint64_t sectors() const override { return uint64_t(1) << 31; }
    bool read(uint64_t lba, uint32_t count, uint8_t* out) override {
        std::lock_guard lock(mu_);
        for (uint32_t i = 0; i < count; ++i) {
            auto it = blocks_.find(lba + i);
            // A block that was never written or was discarded has no entry and reads as zeros.
            if (it == blocks_.end()) std::memset(out + 512ull * i, 0, 512);
            else std::memcpy(out + 512ull * i, it->second.data(), 512);
        }
        return true;
    }
    bool write(uint64_t lba, uint32_t count, const uint8_t* in) override {
        std::lock_guard lock(mu_);
        for (uint32_t i = 0; i < count; ++i)
            blocks_[lba + i].assign(in + 512ull * i, in + 512ull * (i + 1));
        return true;
    }
    bool discard(uint64_t lba, uint64_t count) override {
        std::lock_guard lock(mu_);
        for (auto it = blocks_.lower_bound(lba); it != blocks_.end() && it->first < lba + count;)
            it = blocks_.erase(it);
        return true;
    }

private:
    std::mutex mu_;
    std::map<uint64_t, std::vector<uint8_t>> blocks_;
};

}  // namespace

std::unique_ptr<SlotMedia> open_file_media(const std::string& path, uint64_t bytes,
                                           uint32_t sector_bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<FileMedia>(fd, bytes, sector_bytes);
}

std::unique_ptr<SlotMedia> make_sparse_media() { return std::make_unique<SparseMedia>(); }

// Without poll there is neither a watch nor a thread, and the owner has to call poll_once(). The
// extra element in queues_ lets a qid index it directly.
SlotServer::SlotServer(SimPhys& phys, SlotLayout layout, std::unique_ptr<SlotMedia> media,
                       std::function<void()> count_command, bool poll,
                       std::chrono::microseconds idle_first, std::chrono::microseconds idle_longest)
    : phys_(phys), layout_(std::move(layout)), media_(std::move(media)),
      count_command_(std::move(count_command)), queues_(kQueues + 1),
      wake_(phys, idle_longest, idle_first) {
    if (!poll) return;
    wake_.watch(layout_.doorbell_page, 4096);
    thread_ = std::thread([this] { loop(); });
}

SlotServer::~SlotServer() {
    // Set before the wake: the other way round, the loop could use up the wake, still see stop_
    // false and sleep out another backoff.
    stop_.store(true);
    wake_.wake();
    if (thread_.joinable()) thread_.join();
}

void SlotServer::reset() {
    std::lock_guard lock(mu_);
    // Commands are executed and completed in one step under mu_, so the only outstanding
    // ones are those the host rang in that were not fetched yet (a full CQ holds them back).
    for (int q = 1; q <= kQueues; ++q) abort_unfetched(q, queues_[q]);
    // Comes after the aborts, which need the old ring positions and phase.
    for (auto& q : queues_) q = Queue{};
}

void SlotServer::abort_unfetched(int qid, Queue& q) {
    const uint32_t* bell = reinterpret_cast<const uint32_t*>(phys_.host(layout_.doorbell_page));
    // Each queue has two words, tail then head: qid 3 uses words 6 and 7. The acquire load keeps
    // the entry reads below from moving ahead of it.
    const uint32_t tail = __atomic_load_n(&bell[2 * qid], __ATOMIC_ACQUIRE);
    const uint32_t head = __atomic_load_n(&bell[2 * qid + 1], __ATOMIC_ACQUIRE);
    if (tail >= kEntries || head >= kEntries) return;
    q.cq_head = head;
    // What does not fit is lost with the queue, as on a controller whose CQ the host never
    // drained; writing past the head would destroy completions the host has not read.
    while (q.sq_head != tail && (q.cq_tail + 1) % kEntries != q.cq_head) {
        uint32_t dw0;
        std::memcpy(&dw0, phys_.host(layout_.sq(qid) + uint64_t(q.sq_head) * 64), 4);
        // Advanced before post(), which reports sq_head to the host as the slots it may reuse.
        q.sq_head = (q.sq_head + 1) % kEntries;
        post(qid, q, uint16_t(dw0 >> 16), kAbortedSqDeletion);
    }
}

void SlotServer::post(int qid, Queue& q, uint16_t cid, uint16_t status) {
    uint32_t* e = reinterpret_cast<uint32_t*>(phys_.host(layout_.cq(qid) + uint64_t(q.cq_tail) * 16));
    e[0] = 0;
    e[1] = 0;
    e[2] = q.sq_head | uint32_t(qid) << 16;
    // Written last, with release, because it holds the phase bit: a host that sees the new phase
    // must also see the words before it. Cid 5, phase 1 and status 0x080 give 0x01010005.
    __atomic_store_n(&e[3], cid | uint32_t(q.phase) << 16 | uint32_t(status) << 17,
                     __ATOMIC_RELEASE);
    // Names the ring's base, not the entry, so a watcher must cover the first byte. Its wake runs
    // on this thread with mu_ held.
    phys_.notify(layout_.cq(qid));  // blocks polling the CQ see the completion at once
    // Flipping the phase at each wrap tells new entries from those of the previous lap.
    if (++q.cq_tail == kEntries) q.cq_tail = 0, q.phase = !q.phase;
}

bool SlotServer::poll_once() {
    std::lock_guard lock(mu_);
    bool busy = false;
    // qid 66 would be the next slot's first queue; it is never served from here.
    for (int q = 1; q <= kQueues; ++q) busy |= serve(q, queues_[q]);
    return busy;
}

void SlotServer::loop() {
    while (!stop_.load()) {
        if (poll_once()) wake_.busy();
        else wake_.pause();
    }
}

bool SlotServer::serve(int qid, Queue& q) {
    const uint32_t* bell = reinterpret_cast<const uint32_t*>(phys_.host(layout_.doorbell_page));
    const uint32_t tail = __atomic_load_n(&bell[2 * qid], __ATOMIC_ACQUIRE);
    const uint32_t head = __atomic_load_n(&bell[2 * qid + 1], __ATOMIC_ACQUIRE);
    // An index outside the ring could never equal sq_head, so the queue is left alone until the
    // doorbells hold valid values.
    if (tail >= kEntries || head >= kEntries) return false;
    q.cq_head = head;
    bool busy = false;
    // One completion slot stays empty so that a full ring differs from an empty one. Commands held
    // back by a full ring are fetched in a later pass, once the host moves its head.
    while (q.sq_head != tail && (q.cq_tail + 1) % kEntries != q.cq_head) {
        uint32_t sqe[16];
        std::memcpy(sqe, phys_.host(layout_.sq(qid) + uint64_t(q.sq_head) * 64), 64);
        q.sq_head = (q.sq_head + 1) % kEntries;
        const uint16_t status = execute(sqe);
        // Counted before posting, so whoever sees the completion finds the command already
        // counted.
        if (count_command_) count_command_();
        post(qid, q, uint16_t(sqe[0] >> 16), status);
        busy = true;
    }
    return busy;
}

uint16_t SlotServer::execute(const uint32_t* sqe) {
    const uint8_t opcode = uint8_t(sqe[0]);
    const uint64_t prp1 = sqe[6] | uint64_t(sqe[7]) << 32, prp2 = sqe[8] | uint64_t(sqe[9]) << 32;
    const uint64_t slba = sqe[10] | uint64_t(sqe[11]) << 32;
    // The field is zero-based: 0 means one block, 0xFFFF means 65536.
    const uint32_t nlb = (sqe[12] & 0xFFFF) + 1;
    std::vector<PhysSegment> segs;
    switch (opcode) {
    case 0x00: return media_->flush() ? 0 : kInternalError;
    case 0x01:
    case 0x02: {
        if (!in_range(slba, nlb, media_->sectors())) return kLbaOutOfRange;
        if (uint16_t st = media_->refusal(opcode == 0x01)) return st;
        // The PRPs are resolved before any data moves, so a bad list changes neither media nor
        // memory.
        if (uint16_t st = walk_prps(phys_, prp1, prp2, uint64_t(nlb) * 512, segs)) return st;
        std::vector<uint8_t> buf(size_t(nlb) * 512);
        if (opcode == 0x01) {
            gather_segments(phys_, segs, buf.data());
            return media_->write(slba, nlb, buf.data()) ? 0 : kDataTransferError;
        }
        // Reads into a buffer first, so a failed read leaves the host's pages untouched.
        if (!media_->read(slba, nlb, buf.data())) return kDataTransferError;
        scatter_segments(phys_, segs, buf.data());
        return 0;
    }
    case 0x08:
        if (!in_range(slba, nlb, media_->sectors())) return kLbaOutOfRange;
        // Discarding is enough for zeroing here, since both media in this file read discarded
        // blocks as zeros.
        return media_->discard(slba, nlb) ? 0 : kDataTransferError;
    case 0x09: {
        const uint32_t ranges = (sqe[10] & 0xFF) + 1;
        if (uint16_t st = walk_prps(phys_, prp1, prp2, ranges * 16ull, segs)) return st;
        std::vector<uint8_t> buf(ranges * 16);
        gather_segments(phys_, segs, buf.data());
        // Only the deallocate attribute has an effect; other hints succeed without touching the
        // media.
        if (!(sqe[11] & 4)) return 0;
        for (uint32_t i = 0; i < ranges; ++i) {
            uint32_t blocks;
            uint64_t lba;
            // Each 16-byte range has its length at byte 4 and start at byte 8. Unlike nlb, the
            // length is not zero-based, so 0 discards nothing.
            std::memcpy(&blocks, &buf[16 * i + 4], 4);
            std::memcpy(&lba, &buf[16 * i + 8], 8);
            // Ranges are checked one at a time, so those before a bad one are already discarded.
            if (!in_range(lba, blocks, media_->sectors())) return kLbaOutOfRange;
            if (!media_->discard(lba, blocks)) return kDataTransferError;
        }
        return 0;
    }
    default: return kInvalidOpcode;
    }
}

DoorbellForwarder::DoorbellForwarder(SimPhys& phys, uint64_t page_phys, uint8_t* bar0_doorbells,
                                     uint32_t stride, int last_qid, std::function<void()> wake,
                                     std::chrono::microseconds idle_first,
                                     std::chrono::microseconds idle_longest)
    : page_(phys.host(page_phys)), bar0_(bar0_doorbells), stride_(stride), last_qid_(last_qid),
      wake_(std::move(wake)), sleep_(phys, idle_longest, idle_first) {
    sleep_.watch(page_phys, 4096);
    thread_ = std::thread([this] { loop(); });
}

DoorbellForwarder::~DoorbellForwarder() {
    stop_.store(true);
    sleep_.wake();
    thread_.join();
}

void DoorbellForwarder::loop() {
    // Starting from 0 means that a doorbell already nonzero is forwarded in the first pass.
    std::vector<uint32_t> last(2 * (last_qid_ + 1), 0);
    while (!stop_.load()) {
        bool moved = false;
        for (int q = 1; q <= last_qid_; ++q) {
            for (int half = 0; half < 2; ++half) {
                const uint32_t v = __atomic_load_n(
                    reinterpret_cast<const uint32_t*>(page_ + 8 * q + 4 * half), __ATOMIC_ACQUIRE);
                if (v == last[2 * q + half]) continue;
                last[2 * q + half] = v;
                // The page packs words 4 bytes apart while registers are stride_ apart: for queue
                // 3's head that is byte 28 against 7 * stride_. Values overwritten between passes
                // are skipped, which is fine because a doorbell holds a position, not an
                // increment.
                __atomic_store_n(reinterpret_cast<uint32_t*>(bar0_ + (2 * q + half) * stride_), v,
                                 __ATOMIC_RELEASE);
                moved = true;
            }
        }
        if (moved) {
            // Called once per pass, after all changed registers are stored.
            if (wake_) wake_();
            sleep_.busy();
            continue;
        }
        sleep_.pause();
    }
}

}  // namespace lumra::sim
