// The configuration store: the one in-memory copy of everything the administrator configured
// (drives, drive groups and their virtual drives, hot spares, LED, SED and consistency-check
// settings, the subscription switch). It persists as "conf\lumra.conf" under the install
// folder and as a copy behind the usable space of every member drive.
//
// The store holds the message and offers the operations around it; the generated message
// class is final, so the store cannot derive from it. There is no lock: every reader and
// writer holds the service mutex (the GPU thread only while a kicker holds it for it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumraapi_private.pb.h"

namespace lumra {

inline constexpr uint32_t kConfigFormat = 4;
// Drives of formats 0 to 2 had no metadata area and were NVMe PCIe drives with this timeout.
inline constexpr uint32_t kLegacyDriveTimeoutMs = 120000;
// Stored versions below 1.2.3-0 get the running-version step.
inline constexpr uint64_t kRunningVersionStepBelow = 1ULL << 40 | 2ULL << 32 | 3ULL << 16;
inline constexpr int32_t kMaxPhysicalDrives = 32;

// Virtual drives are named as NVMe Qualified Names under this prefix, then the model, then
// the 16-digit name of the VD.
inline constexpr char kVdNqnPrefix[] = "nqn.2021-01.org.lumra-sys:";
static_assert(sizeof kVdNqnPrefix - 1 == 26);
inline constexpr char kVdModel[] = "SER0001";
inline constexpr char kVdFirmwareRevision[] = "0.01";

// What a drive's record follows of the live drive.
struct PdRecordUpdate {
    int32_t pd_id = -1;
    int32_t dg_id = -1;
    uint32_t flags = 0;
    uint64_t rebuild_pos = 0;
    uint32_t timeout_ms = 0;
};

// A member of a drive group being created, in member order.
struct DgMember {
    std::string guid;
    uint64_t nr_sects = 0;  // usable 512-byte sectors
    bool needs_zero_fill = false;
    PdRecordUpdate record;
};

// What a group's record follows of the live group; members in member order.
struct DgRecordUpdate {
    int32_t dg_id = -1;
    uint32_t flags = 0;
    luapi::RebuildSpeed rebuild_speed = luapi::RBS_PLACE_HOLDER;
    uint64_t sync_pos = 0;
    std::vector<std::pair<std::string, PdRecordUpdate>> members;  // GUID, live drive
};

// A virtual drive's stripe-cache link: the kernel index (group id << 16 | VD id) of its
// cache VD, or -1.
struct VdCacheLink {
    int32_t dg_id = -1;
    int32_t vd_id = -1;
    int32_t cache_index = -1;
    bool exported = false;
};

// The group's 16-digit VD name for a VD id and size in blocks.
using VdNameMaker = std::function<std::string(int32_t vd_id, uint64_t block_num)>;

// What a save needs of a drive to give it a copy of the configuration.
class ConfigCopyDrive {
  public:
    virtual ~ConfigCopyDrive() = default;
    virtual int32_t pd_id() const = 0;
    virtual luapi::PhysicalDriveType pd_type() const = 0;
    virtual luapi::PhysicalDriveState state() const = 0;
    virtual uint32_t flags() const = 0;
    // Writes length bytes into the metadata region (0 header, 1 configuration); 0 or negative.
    virtual int write_metadata_region(uint32_t region, const void* data, uint64_t length) = 0;
};

// The service's drives by GUID, in GUID order.
using ConfigCopyDriveMap = std::map<std::string, std::shared_ptr<ConfigCopyDrive>>;

// Not a fake drive, in a state that carries metadata, not flagged to have none.
bool gets_config_copy(const ConfigCopyDrive& drive);

class LumraConfig {
  public:
    LumraConfig() = default;
    LumraConfig(const LumraConfig&) = delete;
    LumraConfig& operator=(const LumraConfig&) = delete;

    // The process-wide store: loaded from the file, created when there is none, or empty when
    // the file cannot be used (then the next call tries again). Later calls return the same
    // store. Runs under the process-wide singleton lock.
    static std::shared_ptr<LumraConfig> instance();

    luapi::LumraConfig& message() { return conf_; }
    const luapi::LumraConfig& message() const { return conf_; }
    uint64_t config_epoch() const { return conf_.config_epoch(); }
    uint64_t uuid_low() const { return conf_.uuid_low(); }
    uint64_t uuid_high() const { return conf_.uuid_high(); }

    // Load, create and upgrade.
    bool upgrade_format();
    bool upgrade_running_version();
    std::string uuid_text() const;
    static uint64_t random_uuid_half();
    // Rewrites SED keys of the older scrambled form in protected form; the number rewritten.
    int protect_legacy_sed_keys();

    // Drive records.
    int32_t add_pd_config(const std::string& guid, luapi::PhysicalDriveType pd_type, uint32_t flags,
                          int32_t pd_id, uint32_t timeout_ms, uint64_t restricted_nr_sects,
                          uint64_t uuid);
    void remove_pd_config(int32_t pd_id);
    void update_pd_config(const PdRecordUpdate& drive);
    // slot_location: segment << 24 | bus << 16 | device << 8 | function.
    void update_pd_slot(int32_t pd_id, uint64_t slot_location);
    int pd_guid(int32_t pd_id, std::string& guid) const;

    // Drive-group records. mode is one of RAID0, 1, 10, 5, 6.
    luapi::DriveGroupConfig& add_dg_config(luapi::DriveGroupMode mode,
                                           luapi::DriveGroupInitType init_type,
                                           const std::vector<DgMember>& members);
    void remove_dg_config(int32_t dg_id);
    void update_dg_config(const DgRecordUpdate& group);

    // Virtual-drive records inside their group's record; null when the group has no record.
    luapi::VirtualDriveConfig* add_vd_config(int32_t dg_id, uint64_t block_offset,
                                             uint64_t block_num, const VdNameMaker& vd_name);
    void remove_vd_config(int32_t dg_id, int32_t vd_id);
    void update_vd_cache_link(const VdCacheLink& link);

    void set_led_config(const luapi::LedConfig& led);

    // SED keys per drive GUID and locking range; stored only in protected form.
    bool has_sed_key(const std::string& guid, uint32_t range) const;
    std::string get_sed_key(const std::string& guid, uint32_t range) const;
    // 0, or -5 when the key could not be protected (then nothing is stored).
    int set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
    void delete_sed_key(const std::string& guid, uint32_t range);

    void set_subscription(bool enabled);
    bool subscription_enabled() const;

    // config_epoch + 1, the file replaced atomically, then with drives a header and a copy on
    // every eligible drive in parallel. 0 or the failing step's negative code.
    int save(const ConfigCopyDriveMap* drives = nullptr);

  private:
    luapi::LumraConfig conf_;
};

}  // namespace lumra
