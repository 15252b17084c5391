// Adding, updating and removing the records of drives, drive groups and virtual drives, and
// the LED and subscription settings. None of these saves; the caller saves afterwards.
#include <limits>

#include "lumraserver/core/config_store.h"
#include "lumraserver/core/config_versions.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/drives/virtual_drive.h"
#include "lumraserver/platform/lumra_errno.h"

namespace lumra {

namespace {

// As a sync position it marks a group with no initialisation to do, and a new drive's rebuild
// position starts with it. It is also the starting value when searching for the smallest member.
constexpr uint64_t kAllBits = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSectorsPerBlock = 8;  // 4 KiB blocks of 512-byte sectors

// The lowest id from 0 up that the map has no entry for.
template <class Map>
int32_t lowest_free_id(const Map& map) {
    // Gaps are filled first: with ids 0, 1 and 3 taken the result is 2. The id of a removed record
    // is therefore handed out again, so an id alone does not identify a record over time; the uuid
    // does.
    int32_t id = 0;
    while (map.find(id) != map.end()) ++id;
    return id;
}

// Usable blocks of the whole group. Four members of 1000 blocks give 4000 for RAID0, 1000 for
// RAID1, 2000 for RAID10, 3000 for RAID5 and 2000 for RAID6.
uint64_t group_blocks(luapi::DriveGroupMode mode, uint64_t blocks_per_member, uint64_t members) {
    switch (mode) {
        case luapi::DGM_RAID0:
            return blocks_per_member * members;
        case luapi::DGM_RAID1:
            return blocks_per_member;
        case luapi::DGM_RAID10:
            // Halving comes before multiplying, so an odd block is dropped on each member: 1001
            // blocks on four members give 500 * 4 = 2000, not 2002.
            return blocks_per_member / 2 * members;
        case luapi::DGM_RAID5:
            // The count is unsigned, so without this test an empty group would wrap to a huge size
            // instead of 0.
            return members >= 1 ? blocks_per_member * (members - 1) : 0;
        case luapi::DGM_RAID6:
            return members >= 2 ? blocks_per_member * (members - 2) : 0;
        default:
            return 0;
    }
}

}  // namespace

// Returns the id used, or a negative error. An id of -1 asks for the lowest free one; another id
// is taken as given, and a record already under it has the fields below overwritten.
int32_t LumraConfig::add_pd_config(const std::string& guid, luapi::PhysicalDriveType pd_type,
                                   uint32_t flags, int32_t pd_id, uint32_t timeout_ms,
                                   uint64_t restricted_nr_sects, uint64_t uuid) {
    auto& drives = *conf_.mutable_pd_map_v3();
    if (pd_id == -1) {
        pd_id = lowest_free_id(drives);
        // Tested before the map is indexed, because indexing would create the entry; a full table
        // is left unchanged.
        if (pd_id >= kMaxPhysicalDrives) return -kENOSPC;
    }
    luapi::PhysicalDriveConfig& record = drives[pd_id];
    // A uuid of 0 asks for a new one; another value is kept, so a drive can retain its identity.
    record.set_uuid(uuid != 0 ? uuid : make_unique_id(kUniqueIdPhysicalDrive));
    record.set_pd_id(pd_id);
    record.set_dg_id(-1);
    record.set_guid(guid);
    record.set_flags(flags);
    record.set_rebuild_pos(kAllBits);
    record.set_pd_type(pd_type);
    record.set_timeout_ms(timeout_ms);
    record.set_restricted_nr_sects(restricted_nr_sects);
    // The run-time copy of the drive's key; a save never stores it.
    if (has_sed_key(guid, 0)) record.set_sed_key(get_sed_key(guid, 0));
    return pd_id;
}

void LumraConfig::remove_pd_config(int32_t pd_id) { conf_.mutable_pd_map_v3()->erase(pd_id); }

// Copies just the fields that change while a drive runs; guid, type and uuid stay as add_pd_config
// set them. A drive without a record is ignored, not added.
void LumraConfig::update_pd_config(const LumraPhysicalDrive& drive) {
    auto& drives = *conf_.mutable_pd_map_v3();
    auto record = drives.find(drive.pd_id);
    if (record == drives.end()) return;
    record->second.set_dg_id(drive.dg_id);
    record->second.set_flags(drive.flags);
    record->second.set_rebuild_pos(drive.rebuild_pos);
    record->second.set_timeout_ms(drive.timeout_ms);
}

void LumraConfig::update_pd_slot(const LumraPhysicalDrive& drive) {
    auto& drives = *conf_.mutable_pd_map_v3();
    auto record = drives.find(drive.pd_id);
    if (record == drives.end()) return;
    // The location is split at bit 24: 0x10041000 is stored as domain 0x10 and the low part
    // 0x041000.
    record->second.set_backup_slot_domain(static_cast<uint32_t>(drive.slot_location >> 24));
    record->second.set_backup_slot_bdf(static_cast<uint32_t>(drive.slot_location & 0xFFFFFF));
}

// On -kENOENT the caller's string is left untouched.
int LumraConfig::pd_guid(int32_t pd_id, std::string& guid) const {
    auto record = conf_.pd_map_v3().find(pd_id);
    if (record == conf_.pd_map_v3().end()) return -kENOENT;
    guid = record->second.guid();
    return 0;
}

// The result refers to the stored record, not a copy, so edits through it change the
// configuration. The drive objects are not modified: their records take the dg_id each one carries
// at the time of the call.
luapi::DriveGroupConfig& LumraConfig::add_dg_config(
    luapi::DriveGroupMode mode, luapi::DriveGroupInitType init_type,
    const std::vector<std::shared_ptr<LumraPhysicalDrive>>& members) {
    auto& groups = *conf_.mutable_dg_map();
    const int32_t dg_id = lowest_free_id(groups);
    luapi::DriveGroupConfig& group = groups[dg_id];

    // An empty member list must start from 0, or the untouched maximum would be taken for a real
    // size.
    uint64_t smallest_sectors = members.empty() ? 0 : kAllBits;
    bool zero_fill = false;
    for (const auto& member : members) {
        if (member->nr_sects < smallest_sectors) smallest_sectors = member->nr_sects;
        zero_fill = zero_fill || member->needs_zero_fill();
    }
    // The smallest member limits the share of each: RAID5 over 8000, 8007 and 16000 sectors takes
    // 8000 / 8 = 1000 blocks per member and offers 2000.
    group.set_block_num(group_blocks(mode, smallest_sectors / kSectorsPerBlock, members.size()));
    // A single member that needs zero filling is enough to put the whole group at low speed.
    group.set_rebuild_speed(zero_fill ? luapi::RBS_LOW : luapi::RBS_HIGH);

    // RAID0 has nothing to initialise, and a forced clean start skips it.
    if (mode == luapi::DGM_RAID0 || init_type == luapi::DGIT_FORCE_CLEAN) {
        group.set_flags(luapi::DGF_SKIP_HEAD_STRIPE);
        group.set_sync_pos(kAllBits);
    } else {
        // The flag and the position go together: initialisation is pending and starts from the
        // beginning.
        group.set_flags(luapi::DGF_SKIP_HEAD_STRIPE | luapi::DGF_INIT);
        group.set_sync_pos(0);
    }
    group.set_dg_id(dg_id);
    group.set_mode(mode);
    group.set_init_type(init_type);
    group.set_uuid(make_unique_id(kUniqueIdDriveGroup));

    auto& member_map = *group.mutable_physical_drives_map();
    for (size_t i = 0; i < members.size(); ++i) {
        // The key is the member's place in the vector, so the order of members is part of the
        // stored configuration.
        member_map[static_cast<int32_t>(i)] = members[i]->guid;
        update_pd_config(*members[i]);
    }
    return group;
}

void LumraConfig::remove_dg_config(int32_t dg_id) { conf_.mutable_dg_map()->erase(dg_id); }

// Unlike the drive update, this creates the record if the id has none. Mode, size, uuid and init
// type are not copied, so they keep what add_dg_config stored.
void LumraConfig::update_dg_config(const LumraDriveGroup& live) {
    luapi::DriveGroupConfig& group = (*conf_.mutable_dg_map())[live.dg_id];
    group.set_dg_id(live.dg_id);
    group.set_flags(live.flags);
    group.set_rebuild_speed(static_cast<luapi::RebuildSpeed>(live.rebuild_speed));
    group.set_sync_pos(live.sync_pos);
    group.set_resync_after_rebuild(live.resync_after_rebuild);
    auto& member_map = *group.mutable_physical_drives_map();
    for (size_t i = 0; i < live.members.size(); ++i) {
        // A drive that took over place 2 overwrites entry 2, and its own record is refreshed in
        // the same pass.
        member_map[static_cast<int32_t>(i)] = live.members[i]->guid;
        update_pd_config(*live.members[i]);
    }
}

// Returns null if the group has no record. The block range is stored as given, so the caller must
// have chosen one that fits; the pointer leads into the stored configuration.
luapi::VirtualDriveConfig* LumraConfig::add_vd_config(const LumraDriveGroup& live,
                                                      uint64_t block_offset, uint64_t block_num) {
    auto& groups = *conf_.mutable_dg_map();
    auto group = groups.find(live.dg_id);
    if (group == groups.end()) return nullptr;
    auto& vds = *group->second.mutable_virtual_drives_map();
    // Unique within this group only; a virtual drive is found by the pair of group id and this id.
    const int32_t vd_id = lowest_free_id(vds);
    luapi::VirtualDriveConfig& vd = vds[vd_id];
    vd.Clear();

    // The name is built from the id, so the id has to be settled first. It serves as the serial
    // and as the end of the NQN.
    const std::string name = live.make_vd_name(vd_id, block_num);
    vd.set_dg_id(live.dg_id);
    vd.set_vd_id(vd_id);
    vd.set_block_offset(block_offset);
    vd.set_block_num(block_num);
    vd.set_uuid(make_unique_id(kUniqueIdVirtualDrive));
    vd.set_serial(name);
    vd.set_model(kVdModel);
    vd.set_fw_rev(kVdFirmwareRevision);
    vd.set_nqn(std::string(kVdNqnPrefix) + kVdModel + name);
    vd.set_cache_dg_vd_id(-1);
    return &vd;
}

void LumraConfig::remove_vd_config(int32_t dg_id, int32_t vd_id) {
    auto& groups = *conf_.mutable_dg_map();
    auto group = groups.find(dg_id);
    if (group == groups.end()) return;
    group->second.mutable_virtual_drives_map()->erase(vd_id);
}

// The link is stored as the cache drive's kernel_index, not its vd_id, and -1 means no cache. An
// unknown group or drive leaves the configuration unchanged.
void LumraConfig::update_vd_cache_link(const LumraVirtualDrive& live) {
    auto& groups = *conf_.mutable_dg_map();
    auto group = groups.find(live.dg_id);
    if (group == groups.end()) return;
    auto& vds = *group->second.mutable_virtual_drives_map();
    auto vd = vds.find(live.vd_id);
    if (vd == vds.end()) return;
    vd->second.set_cache_dg_vd_id(live.cache_vd ? static_cast<int32_t>(live.cache_vd->kernel_index)
                                                : -1);
    vd->second.set_exported(live.exported);
}

void LumraConfig::set_led_config(const luapi::LedConfig& led) { *conf_.mutable_led_conf() = led; }

// The setting is kept twice: in the message for saving, and in an atomic that subscription_enabled
// reads without touching the message. Both must change together.
void LumraConfig::set_subscription(bool enabled) {
    conf_.mutable_subscription_conf()->set_enabled(enabled);
    subscription_.store(enabled, std::memory_order_release);
}

bool LumraConfig::subscription_enabled() const {
    return subscription_.load(std::memory_order_acquire);
}

// Refreshes the atomic copies from the message; a change made directly to the message does not
// reach their readers until this runs.
void LumraConfig::publish() {
    uuid_low_.store(conf_.uuid_low(), std::memory_order_release);
    uuid_high_.store(conf_.uuid_high(), std::memory_order_release);
    // A configuration without the subscription section counts as disabled.
    subscription_.store(conf_.has_subscription_conf() && conf_.subscription_conf().enabled(),
                        std::memory_order_release);
}

}  // namespace lumra
