// The hot-spare registry: which drives are spares and for which drive groups each may stand
// in (group -1: any group). Three maps kept consistent with each other; a spare carries
// PDF_HOTSPARE exactly while it is registered. No lock of its own: callers hold the service
// mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace luapi {
class LumraConfig;
}
class LumraPhysicalDrive;

class HotspareManager {
  public:
    using DrivePtr = std::shared_ptr<LumraPhysicalDrive>;
    using DriveMap = std::map<std::string, DrivePtr>;
    static constexpr int32_t kAnyGroup = -1;

    // Registers the drive for exactly these groups (replacing an earlier set).
    void add_spare(const DrivePtr& drive, const std::set<int32_t>& dg_ids);
    void remove_spare(const std::string& guid);
    // The group is gone: its spares stop serving it; a spare left without groups is released.
    void remove_dg(int32_t dg_id);
    // 0 with the spare's groups, -2 when the GUID is no spare.
    int get_spare_dgs(const std::string& guid, std::set<int32_t>& dg_ids) const;
    // Spares usable for the group: its own list, or the global list when it has none.
    // 0, or -2 when no spare qualifies.
    int find_candidates(int32_t dg_id, uint64_t required_sectors,
                        std::set<std::string>& guids) const;

    // From and into the configuration store's hot-spare map.
    void load(const DriveMap& drives);
    void save();
    void load(const DriveMap& drives, const luapi::LumraConfig& config);
    void save(luapi::LumraConfig& config) const;

    const std::map<std::string, DrivePtr>& spares() const { return spares_; }

  private:
    void release(const DrivePtr& drive);

    std::map<std::string, DrivePtr> spares_;
    std::map<std::string, std::set<int32_t>> spare_dgs_;
    std::map<int32_t, std::set<std::string>> dg_spares_;
};
