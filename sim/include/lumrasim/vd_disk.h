// The disk of a virtual drive, as the miniport presents it: 4096-byte sectors, block_num
// sectors long. Its reads and writes become NVMe commands in the drive group's queues and
// complete when the GPU code completes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lumrasim/miniport.h"

namespace lumra::sim {

class GroupQueues;

class VdDisk {
public:
    VdDisk(VdDiskIdentity identity, uint64_t block_offset, uint32_t max_transfer_kib,
           std::weak_ptr<GroupQueues> group);

    const VdDiskIdentity& identity() const { return identity_; }
    uint32_t kernel_index() const { return identity_.dg_id << 16 | identity_.vd_id; }
    uint64_t block_offset() const { return block_offset_; }
    uint32_t max_transfer_kib() const { return max_transfer_kib_; }
    uint64_t length_bytes() const { return identity_.block_num * 4096; }
    static constexpr uint32_t sector_bytes() { return 4096; }

    // Win32 errors: 87 for offsets or lengths that are not whole sectors or run past the end,
    // 19 for writes to a read-only group, 1167 once the VD is gone, 1117 for media failures.
    uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t* done);
    uint32_t write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done);
    uint32_t flush();
    uint32_t deallocate(uint64_t offset, uint64_t len);

    // The device-tree side's names for this disk, once it has a devnode.
    int disk_number = -1;
    std::string instance_id;

    void mark_destroyed();
    bool destroyed() const;

private:
    // `len` is 64 bits wide for deallocation, which may cover the whole VD; reads and writes
    // pass at most a 32-bit length and count it in `done`.
    uint32_t transfer(uint8_t opcode, uint64_t offset, uint8_t* buf, uint64_t len, uint32_t* done);

    const VdDiskIdentity identity_;
    const uint64_t block_offset_;
    const uint32_t max_transfer_kib_;
    std::weak_ptr<GroupQueues> group_;
    std::atomic<bool> destroyed_{false};
};

// The NVMe identity of a VD disk for the protocol queries on its handle: VID/SSVID `vid`,
// SN/MN/FR from the record, VER 1.4, NN 1, ONCS DSM | Write Zeroes, no volatile cache,
// SUBNQN the VD's NQN, one namespace of block_num 4096-byte blocks.
NvmeModelDesc vd_nvme_model(const VdDisk& disk, uint16_t vid);

}  // namespace lumra::sim
