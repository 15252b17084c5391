// The group's side of its virtual drives: carving them off the free space back to back,
// removing them last-created first, and finding them.
#include <cstdio>

#include "lumraapi_private.pb.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_group_records.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/platform/logger.h"

namespace {

// Empty text fails as well as text over max; a length equal to max passes.
bool length_within(const std::string& text, size_t max) {
    return !text.empty() && text.size() <= max;
}

}  // namespace

// Runs its checks before touching the group, so a nullptr return leaves vds and the block counts
// as they were. The pointer returned refers to the map entry and is dead once delete_vd erases
// that id.
LumraVirtualDrive* LumraDriveGroup::create_vd(const luapi::VirtualDriveConfig& record) {
    lumra::log()->info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", dg_id,
                       record.vd_id(), record.vd_id(), record.block_num(),
                       record.block_num() * 4096);
    // Model, serial and firmware revision are fixed fields of 40, 20 and 8 bytes in the NVMe
    // identify controller data, so longer text would not fit.
    if (!length_within(record.nqn(), 222) || !length_within(record.model(), 40) ||
        !length_within(record.serial(), 20) || !length_within(record.fw_rev(), 8)) {
        lumra::log()->error("{}: Invalid nvme name size", "create_vd");
        return nullptr;
    }
    // used_blocks doubles as the next free offset: with VDs of 100 and 50 blocks in place, only a
    // record at offset 150 is accepted, which leaves neither gap nor overlap.
    if (record.block_offset() != used_blocks) {
        lumra::log()->error("DG{}: VD{} block offset {} != {}", dg_id, record.vd_id(),
                            record.block_offset(), used_blocks);
        return nullptr;
    }
    if (vds.count(record.vd_id())) return nullptr;
    if (record.block_num() > free_blocks) {
        // More than the group holds would overlap the next drive or run past the group.
        lumra::log()->error("DG{}: VD{} size {} blocks > free {} blocks", dg_id, record.vd_id(),
                            record.block_num(), free_blocks);
        return nullptr;
    }

    auto [it, inserted] =
        vds.emplace(std::piecewise_construct, std::forward_as_tuple(record.vd_id()),
                    std::forward_as_tuple(this, record, kernel));
    LumraVirtualDrive& vd = it->second;
    lumra::log()->info("VD{}: offb {} lenb {}", vd.vd_id, vd.block_offset, vd.block_num);
    free_blocks -= vd.block_num;
    used_blocks += vd.block_num;
    max_vd_id = std::max(max_vd_id, vd.vd_id);
    lumra::log()->info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", dg_id, vd.vd_id,
                       dg_id, free_blocks, free_blocks * 4096);
    return &vd;
}

int LumraDriveGroup::delete_vd(int32_t vd_id) {
    lumra::log()->info("DG{}: Delete VD{} start", dg_id, vd_id);
    auto it = vds.find(vd_id);
    if (it == vds.end()) {
        lumra::log()->error("DG{}: Can not remove nonexistent VD{}", dg_id, vd_id);
        return -1;
    }
    // The counts are settled before the erase because block_num is read from the entry. When the
    // topmost VD goes, used_blocks is again the next offset: 150 less a last VD of 50 gives 100.
    free_blocks += it->second.block_num;
    used_blocks -= it->second.block_num;
    max_vd_id -= 1;
    vds.erase(it);
    lumra::log()->info("DG{}: Delete VD{} end, DG free = {} bytes", dg_id, vd_id,
                       free_blocks * 4096);
    return 0;
}

// Returns -1 for an unknown id, otherwise whatever the VD's own stop() returns. Giving the blocks
// back is left to delete_vd.
int LumraDriveGroup::stop_vd(int32_t vd_id) {
    LumraVirtualDrive* vd = find_vd(vd_id);
    if (!vd) {
        lumra::log()->error("DG{}: Can not stop nonexistent VD{}", dg_id, vd_id);
        return -1;
    }
    return vd->stop();
}

int LumraDriveGroup::check_vd_busy(int32_t vd_id) {
    LumraVirtualDrive* vd = find_vd(vd_id);
    if (!vd) {
        lumra::log()->error("DG{}: Can not check nonexistent VD{}", dg_id, vd_id);
        return -1;
    }
    return vd->check_busy();
}

LumraVirtualDrive* LumraDriveGroup::find_vd(int32_t vd_id) {
    auto it = vds.find(vd_id);
    return it == vds.end() ? nullptr : &it->second;
}

// With VDs on blocks 0-99 and 100-149, block 120 hits the upper one, block 30 falls through to the
// lower, and block 150 ends the search at once.
LumraVirtualDrive* LumraDriveGroup::find_vd_by_block(uint64_t block) {
    // Drives lie back to back in id order, so the search from the top ends at the first drive
    // that ends at or below the block.
    for (auto it = vds.rbegin(); it != vds.rend(); ++it) {
        LumraVirtualDrive& vd = it->second;
        const uint64_t end = vd.block_offset + vd.block_num;
        if (end <= block) return nullptr;
        if (block >= vd.block_offset) return &vd;
    }
    return nullptr;
}

// Takes bytes and returns 4096-byte blocks, rounded up to a multiple of the data drive count. With
// 3 data drives the unit is 12288 bytes, so 20000 bytes become 24576 and the result is 6.
uint64_t LumraDriveGroup::align_vd_size(uint64_t bytes) const {
    // A count of zero is taken as 1, or the division below would divide by zero.
    const uint64_t unit = static_cast<uint64_t>(std::max(data_drive_count(), 1)) * 4096;
    const uint64_t aligned = (bytes + unit - 1) / unit * unit;
    if (aligned != bytes)
        lumra::log()->info("Align VD size from {} bytes to {} bytes", bytes, aligned);
    return aligned / 4096;
}

// The name is a hash over mode, member guids in member order, id and size, so equal inputs give an
// equal name.
std::string LumraDriveGroup::make_vd_name(int32_t vd_id, uint64_t block_num) const {
    std::string text = std::to_string(mode);
    for (const auto& m : members) text += m->guid;
    text += std::to_string(vd_id);
    text += std::to_string(block_num);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llX",
                  static_cast<unsigned long long>(lumra::fnv1a64(text)));
    return hex;
}
