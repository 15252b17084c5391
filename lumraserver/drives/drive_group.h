// One RAID group (RAID 0, 1, 10, 5 or 6) of physical drives: its members, the block accounting
// of its capacity, its flags and derived state, its virtual drives, its presence in the kernel
// driver (create, destroy, reset, resume) and its launch slot and queues for the GPU kernels.
// Every operation runs under the service mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumraserver/drives/virtual_drive.h"
#include "lumraserver/platform/driver_handle.h"

namespace luapi {
class VirtualDriveConfig;
}
namespace lumra {
struct IPCPage;
struct DGLaunchSlot;
}  // namespace lumra
class LumraPhysicalDrive;
class DMASpace;
class QueuePairChanges;

class LumraDriveGroup {
  public:
    using DrivePtr = std::shared_ptr<LumraPhysicalDrive>;
    using KernelPtr = std::shared_ptr<LumraHandle>;

    // A group from the fields of its configuration record; init_type from the create request
    // or the record. Deallocates the members when a fast initialisation is allowed, resets
    // the non-NVMe members, derives the state and fills the staged launch slot. holds_vds: the
    // record lists virtual drives, whose data a fast initialisation would wipe.
    static std::shared_ptr<LumraDriveGroup> create(int32_t dg_id, uint32_t mode, uint64_t block_num,
                                                   std::vector<DrivePtr> members,
                                                   lumra::IPCPage* ipc_page, KernelPtr kernel,
                                                   uint32_t flags, uint64_t uuid, uint64_t sync_pos,
                                                   uint32_t init_type, int32_t rebuild_speed,
                                                   bool holds_vds = false);
    LumraDriveGroup(const LumraDriveGroup&) = delete;
    LumraDriveGroup& operator=(const LumraDriveGroup&) = delete;

    // Kernel driver.
    int start();
    int start(const std::shared_ptr<DMASpace>& dma_space);  // the DMA space is not needed here
    int stop();
    int reset();
    int resume();
    // Releases the members and the launch slot; refused while virtual drives exist.
    void delete_dg();

    // Members.
    void insert_member(const DrivePtr& drive, size_t index);
    int remove_member(const DrivePtr& drive);
    int replace_member(const DrivePtr& old_drive, const DrivePtr& new_drive);
    DrivePtr find_member_by_instance(int32_t instance) const;

    // Capacity.
    int32_t data_drive_count() const;
    uint64_t member_sectors() const;
    uint64_t sync_total_sectors() const;

    // Synchronisation and rebuild.
    void finish_sync();
    bool set_rebuild_speed(int32_t speed);

    // State (drive_group_state.cpp).
    uint32_t update_state();

    // Virtual drives (drive_group_vds.cpp).
    LumraVirtualDrive* create_vd(const luapi::VirtualDriveConfig& record);
    int delete_vd(int32_t vd_id);
    int stop_vd(int32_t vd_id);
    int check_vd_busy(int32_t vd_id);
    LumraVirtualDrive* find_vd(int32_t vd_id);
    LumraVirtualDrive* find_vd_by_block(uint64_t block);
    uint64_t align_vd_size(uint64_t bytes) const;
    std::string make_vd_name(int32_t vd_id, uint64_t block_num) const;

    // GPU launch (drive_group_launch.cpp).
    void prepare_launch();
    void setup_qps(const DMASpace& dma_space, QueuePairChanges& changed);
    int flush_vwc();
    // Makes what a background pass wrote durable: flushes every active member whose write
    // cache is on or whose cache state cannot be read. 0 when every flush succeeded, else -1
    // (the pass's position must then not be taken).
    int flush_pass_writes();

    // The member words of the driver's group records.
    std::vector<uint32_t> member_words() const;
    // The group's launch slots in the IPC page; null without a page.
    lumra::DGLaunchSlot* staged_slot() const;
    lumra::DGLaunchSlot* active_slot() const;

    // Fields, in the order of the group record.
    int32_t dg_id = 0;
    uint32_t mode = 0;    // DriveGroupMode
    uint32_t parity = 0;  // RAID5 1, RAID6 2, else 0
    uint64_t total_blocks = 0;
    uint64_t free_blocks = 0;
    uint64_t used_blocks = 0;  // also the block offset of the next virtual drive
    int32_t max_vd_id = -1;
    uint32_t state = 0;             // DriveGroupState
    std::vector<DrivePtr> members;  // RAID 10 mirrors member i with member n-1-i
    std::map<int32_t, LumraVirtualDrive> vds;
    lumra::IPCPage* ipc_page = nullptr;  // not owned: part of the DMA space
    KernelPtr kernel;
    uint32_t flags = 0;  // DriveGroupFlag bits
    int32_t rebuild_speed = 0;
    uint64_t sync_pos = 0;  // all ones when fully synchronised
    bool resync_restarted = false;
    // A RAID 5/6 group whose rows may have been written in part while it was being rebuilt:
    // it resynchronises once it is optimal again. Kept in the group's record, so that a clean
    // restart before the rebuild ends still owes the resync (an unclean one resyncs anyway).
    bool resync_after_rebuild = false;
    bool kmem_member = false;
    uint64_t uuid = 0;

  private:
    LumraDriveGroup() = default;
    int flush_members(bool for_pass);
    // A member to be rebuilt whose position is at or past the end of the pass, or a pending
    // initialisation or resync whose position is: the kernels would take the pass for done at
    // once, with nothing written. Such a position is not the kernels' and starts from the first
    // row again.
    void restart_positions_past_the_end();
};
