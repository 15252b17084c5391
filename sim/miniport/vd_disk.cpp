/*
 * Turns byte-ranged requests on a VD into group-block commands and hands them to the drive group's
 * queues. Reads, writes and deallocations share one path that checks the range, splits it and
 * submits the pieces together, while a flush is a single submit without a range. The group is held
 * only weakly, so each request locks it for its own duration and fails as not connected once the
 * group is gone or the VD is marked destroyed.
 */
#include "lumrasim/vd_disk.h"

#include <vector>

#include "group_queues.h"

namespace lumra::sim {
namespace {
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDeviceNotConnected = 1167;
constexpr uint8_t kFlush = 0x00, kWrite = 0x01, kRead = 0x02, kDatasetManagement = 0x09;
}  // namespace

VdDisk::VdDisk(VdDiskIdentity identity, uint64_t block_offset, uint32_t max_transfer_kib,
               std::weak_ptr<GroupQueues> group)
    : identity_(std::move(identity)),
      block_offset_(block_offset),
      max_transfer_kib_(max_transfer_kib),
      group_(std::move(group)) {}

void VdDisk::mark_destroyed() { destroyed_.store(true); }
bool VdDisk::destroyed() const { return destroyed_.load(); }

uint32_t VdDisk::transfer(uint8_t opcode, uint64_t offset, uint8_t* buf, uint64_t len,
                          uint32_t* done) {
    if (done) *done = 0;
    if (destroyed()) return kErrorDeviceNotConnected;
    // In blocks, and as "what is left after offset", so that no sum of caller values can wrap.
    const uint64_t blocks = identity_.block_num;
    // The offset is compared first, which keeps the subtraction from going below zero. An offset
    // at the very end passes with length 0 and yields no pieces.
    if (offset % 4096 || len % 4096 || offset / 4096 > blocks || len / 4096 > blocks - offset / 4096)
        return kErrorInvalidParameter;
    std::shared_ptr<GroupQueues> group = group_.lock();
    if (!group) return kErrorDeviceNotConnected;
    // Pieces end at group-block multiples of the transfer limit, so each is whole rows. They
    // are posted together and the request completes when all are answered.
    const uint64_t piece_blocks = max_transfer_kib_ / 4;
    uint64_t slba = block_offset_ + offset / 4096;
    const uint64_t end = slba + len / 4096;
    std::vector<GroupQueues::Piece> pieces;
    while (slba < end) {
        // Limits are counted from the group's block 0, not the VD's. With 128 KiB transfers a
        // piece is 32 blocks, so blocks 30 to 69 become 30-31, 32-63 and 64-69.
        const uint64_t limit = (slba / piece_blocks + 1) * piece_blocks;
        const uint32_t blocks = uint32_t(std::min(end, limit) - slba);
        pieces.push_back({slba, blocks, buf});
        // A deallocation carries a null buffer, which must not be advanced.
        if (opcode == kRead || opcode == kWrite) buf += 4096ull * blocks;
        slba += blocks;
    }
    size_t succeeded = 0;
    const uint32_t err =
        group->submit_pieces(identity_.vd_id, opcode, pieces.data(), pieces.size(), &succeeded);
    // The count is taken as a leading run of pieces, so *done covers only bytes contiguous from
    // the request's start.
    if (done)
        for (size_t i = 0; i < succeeded; ++i) *done += pieces[i].blocks * 4096;
    return err;
}

uint32_t VdDisk::read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) {
    return transfer(kRead, offset, static_cast<uint8_t*>(buf), len, done);
}

uint32_t VdDisk::write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done) {
    return transfer(kWrite, offset, static_cast<uint8_t*>(const_cast<void*>(buf)), len, done);
}

uint32_t VdDisk::flush() {
    if (destroyed()) return kErrorDeviceNotConnected;
    std::shared_ptr<GroupQueues> group = group_.lock();
    if (!group) return kErrorDeviceNotConnected;
    return group->submit(identity_.vd_id, kFlush, 0, 0, nullptr);
}

uint32_t VdDisk::deallocate(uint64_t offset, uint64_t len) {
    return transfer(kDatasetManagement, offset, nullptr, len, nullptr);
}

}  // namespace lumra::sim
