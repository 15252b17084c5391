// Bringing configurations written in older formats, or by older program versions, up to date.
#include "lumraserver/core/config_store.h"
#include "lumraserver/core/config_versions.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/logger.h"

namespace lumra {

namespace {

// Format 0 kept a group's VDs back to back in id order, without offsets.
bool assign_block_offsets(luapi::LumraConfig& conf) {
    // Each group's offsets start again at 0, so the order in which the map yields the groups does
    // not matter.
    for (auto& [dg_id, group] : *conf.mutable_dg_map()) {
        auto& vds = *group.mutable_virtual_drives_map();
        const int32_t count = static_cast<int32_t>(vds.size());
        uint64_t offset = 0;
        // The ids must run from 0 to count - 1 without a gap. With VDs 0 and 2, count is 2 and the
        // lookup of id 1 fails; groups handled before that keep their new offsets.
        for (int32_t vd_id = 0; vd_id < count; ++vd_id) {
            auto vd = vds.find(vd_id);
            if (vd == vds.end()) return false;
            vd->second.set_block_offset(offset);
            // Offsets are the running sum of the sizes: VDs of 100, 50 and 70 blocks get offsets
            // 0, 100 and 150.
            offset += vd->second.block_num();
        }
    }
    return true;
}

// Formats 0 and 1 had no stripe-cache links.
bool clear_cache_links(luapi::LumraConfig& conf) {
    for (auto& [dg_id, group] : *conf.mutable_dg_map()) {
        auto& vds = *group.mutable_virtual_drives_map();
        const int32_t count = static_cast<int32_t>(vds.size());
        for (int32_t vd_id = 0; vd_id < count; ++vd_id) {
            auto vd = vds.find(vd_id);
            if (vd == vds.end()) return false;
            // -1 stands for no stripe-cache VD, so it is written into the record explicitly. The
            // id walk has the same no-gap rule as assign_block_offsets.
            vd->second.set_cache_dg_vd_id(-1);
        }
    }
    return true;
}

// Formats 0 to 2 kept drives by GUID; those drives have no metadata area.
bool move_drives_to_ids(luapi::LumraConfig& conf) {
    // The id map drives the move: an id whose GUID has no record fails the upgrade, while a record
    // that no id refers to is not moved.
    for (const auto& [pd_id, guid] : conf.pd_id_map()) {
        auto legacy = conf.pd_map().find(guid);
        if (legacy == conf.pd_map().end()) return false;
        // This is a copy; the GUID-keyed entry stays in pd_map, where members_healthy_and_present
        // still looks members up during the later version step.
        luapi::PhysicalDriveConfig record = legacy->second;
        record.set_flags(record.flags() | luapi::PDF_NO_METADATA);
        record.set_timeout_ms(kLegacyDriveTimeoutMs);
        record.set_pd_type(luapi::PDT_NVME_PCI);
        // The GUID was the key of the old map. Under an id key the record has to carry it itself.
        record.set_guid(guid);
        (*conf.mutable_pd_map_v3())[pd_id] = std::move(record);
    }
    for (auto& [dg_id, group] : *conf.mutable_dg_map()) {
        // Only an initialisation that had already advanced counts as a background one; DGF_INIT
        // with sync_pos 0 gets the default type.
        const bool initialising = (group.flags() & luapi::DGF_INIT) != 0 && group.sync_pos() != 0;
        group.set_init_type(initialising ? luapi::DGIT_BACKGROUND : luapi::DGIT_DEFAULT);
    }
    return true;
}

// Works on pd_map_v3, so drives of older formats must have been moved there first. make_unique_id
// waits for a new millisecond per call, so ten records take at least nine milliseconds.
void assign_record_ids(luapi::LumraConfig& conf) {
    for (auto& [pd_id, drive] : *conf.mutable_pd_map_v3()) {
        drive.set_uuid(make_unique_id(kUniqueIdPhysicalDrive));
    }
    for (auto& [dg_id, group] : *conf.mutable_dg_map()) {
        group.set_uuid(make_unique_id(kUniqueIdDriveGroup));
        for (auto& [vd_id, vd] : *group.mutable_virtual_drives_map()) {
            vd.set_uuid(make_unique_id(kUniqueIdVirtualDrive));
        }
    }
}

// True when every member of the group is healthy in its (legacy) record and present.
bool members_healthy_and_present(const luapi::LumraConfig& conf,
                                 const luapi::DriveGroupConfig& group) {
    constexpr uint32_t kUnhealthy = luapi::PDF_ERROR | luapi::PDF_DISABLED | luapi::PDF_DEGRADED;
    // Stops at the first member that fails. A GUID without an entry in pd_map counts as unhealthy.
    for (const auto& [index, guid] : group.physical_drives_map()) {
        auto record = conf.pd_map().find(guid);
        if (record == conf.pd_map().end() || (record->second.flags() & kUnhealthy) != 0) {
            return false;
        }
        std::string path;
        // The member counts as present when either form of the lookup succeeds; the path itself is
        // not used.
        if (lumra_os_nvme_get_path(guid, path, true) != 0 &&
            lumra_os_nvme_get_path(guid, path, false) != 0) {
            log()->warn("Not found guid: {}", guid);
            return false;
        }
    }
    return true;
}

}  // namespace

// The steps build on each other: format 0 goes through all of them, format 2 only through the last
// two. A false result can leave the message partly changed. Neither the stored format number nor
// the atomics are updated here, so publish() has to follow for the new UUID halves to be visible
// through them.
bool LumraConfig::upgrade_format() {
    const uint32_t stored = conf_.config_ver();
    if (stored < 1 && !assign_block_offsets(conf_)) return false;
    if (stored < 2) {
        if (!clear_cache_links(conf_)) return false;
        conf_.set_uuid_low(random_uuid_half());
        conf_.set_uuid_high(random_uuid_half());
    }
    if (stored < 3 && !move_drives_to_ids(conf_)) return false;
    if (stored < 4) assign_record_ids(conf_);
    return true;
}

bool LumraConfig::upgrade_running_version() {
    // 1.2.2-65535 packs to 0x1020002FFFF, just under the limit 0x10200030000, and still gets the
    // step; 1.2.3-0 does not.
    if (conf_.lumra_ver() >= kRunningVersionStepBelow) return true;
    constexpr uint32_t kSkipped =
        luapi::DGF_INCONSISTENT | luapi::DGF_RESCUE | luapi::DGF_ZERO_INIT;
    for (auto& [dg_id, group] : *conf_.mutable_dg_map()) {
        // RAID0 has no redundancy to resynchronise, and a group with one of the skipped flags
        // keeps its flags and position as they are.
        if (group.mode() == luapi::DGM_RAID0 || (group.flags() & kSkipped) != 0) continue;
        if ((group.flags() & (luapi::DGF_INIT | luapi::DGF_RESYNC)) != 0) {
            // The initialisation or resync starts again from the beginning.
            group.set_sync_pos(0);
            continue;
        }
        // DIRTY makes the group resynchronise when it is started.
        if (members_healthy_and_present(conf_, group)) {
            // The other flags are kept. A group with an absent or unhealthy member is left without
            // DIRTY, so this step requests no resynchronisation for it.
            group.set_flags(group.flags() | luapi::DGF_DIRTY);
        }
    }
    return true;
}

}  // namespace lumra
