#include "lumraserver/drives/hotspare_manager.h"

#include <algorithm>

#include "lumraapi_private.pb.h"
#include "lumraserver/drives/core_links.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

void HotspareManager::add_spare(const DrivePtr& drive, const std::set<int32_t>& dg_ids) {
    const std::string& guid = drive->guid;
    // Groups the spare no longer serves must not list it.
    if (auto old = spare_dgs_.find(guid); old != spare_dgs_.end()) {
        for (int32_t dg : old->second)
            if (!dg_ids.count(dg)) dg_spares_[dg].erase(guid);
    }
    spare_dgs_[guid] = dg_ids;
    for (int32_t dg : dg_ids) dg_spares_[dg].insert(guid);
    spares_[guid] = drive;
    drive->flags |= kPdfHotspare;
    drive->update_state(0);
}

void HotspareManager::release(const DrivePtr& drive) {
    drive->flags &= ~uint32_t(kPdfHotspare);
    drive->update_state(0);
}

void HotspareManager::remove_spare(const std::string& guid) {
    auto it = spares_.find(guid);
    if (it == spares_.end()) return;
    const DrivePtr drive = it->second;
    for (int32_t dg : spare_dgs_[guid]) {
        auto entry = dg_spares_.find(dg);
        if (entry != dg_spares_.end()) entry->second.erase(guid);  // an empty set stays
    }
    spare_dgs_.erase(guid);
    spares_.erase(it);
    release(drive);
}

void HotspareManager::remove_dg(int32_t dg_id) {
    auto entry = dg_spares_.find(dg_id);
    if (entry == dg_spares_.end()) return;
    for (const std::string& guid : entry->second) {
        auto groups = spare_dgs_.find(guid);
        if (groups == spare_dgs_.end()) continue;
        groups->second.erase(dg_id);
        if (!groups->second.empty()) continue;
        spare_dgs_.erase(groups);
        auto spare = spares_.find(guid);
        if (spare == spares_.end()) continue;
        const DrivePtr drive = spare->second;
        spares_.erase(spare);
        release(drive);
    }
    dg_spares_.erase(dg_id);
}

int HotspareManager::get_spare_dgs(const std::string& guid, std::set<int32_t>& dg_ids) const {
    auto it = spare_dgs_.find(guid);
    if (it == spare_dgs_.end()) return -lumra::kENOENT;
    dg_ids = it->second;
    return 0;
}

int HotspareManager::find_candidates(int32_t dg_id, uint64_t required_sectors,
                                     std::set<std::string>& guids) const {
    // A spare that is not an unused good drive (pulled, failed, offline) is no spare the
    // group has: its own list then leaves the place to the global spares, so that a pulled
    // dedicated spare does not keep a degraded group from a good global one.
    auto present = [&](const std::string& guid) {
        auto spare = spares_.find(guid);
        return spare != spares_.end() && spare->second->state == kPdsUnconfiguredGood;
    };
    auto list = dg_spares_.find(dg_id);
    if (list == dg_spares_.end() || std::none_of(list->second.begin(), list->second.end(), present))
        list = dg_spares_.find(kAnyGroup);
    if (list == dg_spares_.end()) return -lumra::kENOENT;
    guids.clear();
    for (const std::string& guid : list->second) {
        auto spare = spares_.find(guid);
        if (spare == spares_.end()) continue;
        const LumraPhysicalDrive& d = *spare->second;
        lumra::log()->debug("hotspare {}: state {} sects {} required {}", guid,
                            pd_state_to_string(static_cast<int32_t>(d.state)), d.nr_sects,
                            required_sectors);
        // Only an unused good drive can take a member's place: a missing, failed or offline
        // spare would be consumed and leave the group as degraded as before.
        if ((d.flags & kPdfHotspare) && d.nr_sects >= required_sectors &&
            d.state == kPdsUnconfiguredGood)
            guids.insert(guid);
    }
    return guids.empty() ? -lumra::kENOENT : 0;
}

void HotspareManager::load(const DriveMap& drives, const luapi::LumraConfig& config) {
    for (const auto& [dg_id, pds] : config.hotspares()) {
        for (const std::string& guid : pds.pd_guids()) {
            lumra::log()->debug("hotpare for dg {}: {}", dg_id, guid);
            auto drive = drives.find(guid);
            if (drive == drives.end() || !drive->second) continue;
            spare_dgs_[guid].insert(dg_id);
            dg_spares_[dg_id].insert(guid);
            spares_[guid] = drive->second;
        }
    }
    for (const auto& [guid, drive] : spares_) {
        drive->flags |= kPdfHotspare;
        drive->update_state(0);
    }
    // A spare flag left in a drive record without a registry entry would keep the drive out of
    // every new group for good.
    for (const auto& [guid, drive] : drives) {
        if (!drive || spares_.count(guid) != 0 || !(drive->flags & kPdfHotspare)) continue;
        drive->flags &= ~uint32_t(kPdfHotspare);
        drive->update_state(0);
    }
}

void HotspareManager::save(luapi::LumraConfig& config) const {
    auto* map = config.mutable_hotspares();
    map->clear();
    for (const auto& [dg_id, guids] : dg_spares_) {
        luapi::HotsparePDs& entry = (*map)[dg_id];
        for (const std::string& guid : guids) entry.add_pd_guids(guid);
    }
}

void HotspareManager::load(const DriveMap& drives) {
    if (luapi::LumraConfig* config = lumra::drive_core_config()) load(drives, *config);
}

void HotspareManager::save() {
    if (luapi::LumraConfig* config = lumra::drive_core_config()) save(*config);
}
