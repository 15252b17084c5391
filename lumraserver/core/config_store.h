// The configuration store: the one in-memory copy of everything the administrator configured
// (drives, drive groups and their virtual drives, hot spares, LED, SED and consistency-check
// settings, the subscription switch). It persists as "conf\lumra.conf" under the install
// folder and as a copy behind the usable space of every member drive.
//
// The store holds the message and offers the operations around it; the generated message
// class is final, so the store cannot derive from it. There is no lock: every reader and
// writer holds the service mutex (the GPU thread only while a kicker holds it for it).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumraapi_private.pb.h"

class LumraDriveGroup;
class LumraPhysicalDrive;
class LumraVirtualDrive;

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

// The service's drives by GUID, in GUID order.
using PhysicalDriveMap = std::map<std::string, std::shared_ptr<LumraPhysicalDrive>>;

// Not a fake drive, in a state that carries metadata, not flagged to have none.
bool gets_config_copy(const LumraPhysicalDrive& drive);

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
    // The identity and the subscription switch are also read without the service mutex (the
    // Version and ServiceStatus calls): they are mirrored in atomics, which publish() brings up
    // to the message after a load, an upgrade or a change.
    uint64_t uuid_low() const { return uuid_low_.load(std::memory_order_acquire); }
    uint64_t uuid_high() const { return uuid_high_.load(std::memory_order_acquire); }
    void publish();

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
    // The record of the drive's id takes its group, flags, rebuild position and timeout.
    void update_pd_config(const LumraPhysicalDrive& drive);
    // The record keeps the drive's slot location (segment << 24 | bus << 16 | device << 8 |
    // function) as domain and bus/device/function.
    void update_pd_slot(const LumraPhysicalDrive& drive);
    int pd_guid(int32_t pd_id, std::string& guid) const;

    // Drive-group records. mode is one of RAID0, 1, 10, 5, 6; members in member order, each
    // with a drive record.
    luapi::DriveGroupConfig& add_dg_config(
        luapi::DriveGroupMode mode, luapi::DriveGroupInitType init_type,
        const std::vector<std::shared_ptr<LumraPhysicalDrive>>& members);
    void remove_dg_config(int32_t dg_id);
    // The group's record (made when missing) takes its flags, rebuild speed, sync position and
    // members; the members' records follow their drives.
    void update_dg_config(const LumraDriveGroup& group);

    // Virtual-drive records inside their group's record; null when the group has no record.
    luapi::VirtualDriveConfig* add_vd_config(const LumraDriveGroup& group, uint64_t block_offset,
                                             uint64_t block_num);
    void remove_vd_config(int32_t dg_id, int32_t vd_id);
    // The VD's record takes the kernel index of its stripe-cache VD (-1 without one).
    void update_vd_cache_link(const LumraVirtualDrive& vd);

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
    // every eligible drive in parallel. The eligible drives of `ahead` get theirs, flushed,
    // before the file is replaced; when one fails, the file is not replaced. 0 or the failing
    // step's negative code.
    int save(const PhysicalDriveMap* drives = nullptr, const PhysicalDriveMap& ahead = {});
    // The last save replaced the file: a start reads what it saved, whatever became of the
    // drives' copies.
    bool last_save_reached_file() const { return file_written_; }
    // As save(&drives), unless the configuration and the drives that get a copy are what the
    // last save with drives wrote to all of them: then nothing is written and the result is 1.
    int save_if_changed(const PhysicalDriveMap& drives);

  private:
    // The configuration (its epoch aside) and the drives that get a copy, for the comparison.
    std::string image(const PhysicalDriveMap& drives);

    luapi::LumraConfig conf_;
    std::string saved_image_;  // of the last save with drives that wrote every copy; or empty
    bool file_written_ = false;
    std::atomic<uint64_t> uuid_low_{0};
    std::atomic<uint64_t> uuid_high_{0};
    std::atomic<bool> subscription_{false};
};

}  // namespace lumra
