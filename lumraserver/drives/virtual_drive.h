// One virtual drive: a contiguous range of a drive group's 4 KiB blocks that the kernel driver
// presents to Windows as a disk. Held by value in its group's map; created, started, resumed
// and stopped in the driver; optionally stacked behind a stripe cache on another virtual drive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumraserver/platform/driver_handle.h"

namespace luapi {
class VirtualDriveConfig;
}
class LumraDriveGroup;

class LumraVirtualDrive {
  public:
    LumraVirtualDrive(LumraDriveGroup* group, const luapi::VirtualDriveConfig& record,
                      std::shared_ptr<LumraHandle> kernel);

    // Kernel driver: 0 or the driver's error.
    int start();
    int stop();
    int resume();
    // Logs when the drive is still created in the driver (before its record is deleted).
    void check_not_running() const;

    // The disk path: the stored one, else the disk found by the NQN ("N/A" when none).
    std::string device_path() const;
    // Stores the looked-up path when none is stored (on disk arrival).
    void refresh_device_path();
    // The path shown in replies.
    std::string display_path(bool stored) const;
    // The cache drive's state when it has one that is not optimal, else the group's.
    uint32_t state() const;

    // Stripe cache (a block-device mapper target dg<d>vd<v> in front of this drive).
    int setup_stripe_cache(bool zero_cache);
    int check_busy() const;
    int start_cache_flush();
    int flush_progress(float& progress) const;
    int remove_stripe_cache(bool require_flushed, float* progress = nullptr);

    // Fields, in the order of the drive record.
    LumraDriveGroup* group = nullptr;  // not owned: the group owns this drive
    int32_t dg_id = 0;
    int32_t vd_id = 0;
    uint32_t kernel_index = 0;  // dg_id << 16 | vd_id: the driver's name of the drive
    uint64_t block_offset = 0;  // first group block
    uint64_t block_num = 0;
    std::string nqn;
    std::string model;
    std::string serial;
    std::string fw_rev;
    std::shared_ptr<LumraHandle> kernel;
    bool running = false;                    // created in the kernel driver
    LumraVirtualDrive* cache_vd = nullptr;   // the drive caching this one; not owned
    LumraVirtualDrive* cached_vd = nullptr;  // the drive this one caches; not owned
    uint64_t uuid = 0;
    std::string devpath;  // "\\.\PHYSICALDRIVE<n>", empty until found
    bool cache_active = false;
    bool exported = false;  // never set on this platform

  private:
    // The mapper target's device, "/dev/mapper/dg<d>vd<v>".
    std::string mapper_device() const;
    // The open count of a target: 0 when it printed a 0, -16 for anything else.
    int target_open_count(const std::string& device) const;
};
