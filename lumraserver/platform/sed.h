// Probing and unlocking self-encrypting drives. The TCG Opal work is done by the drive
// subsystem's Opal device, which registers its factory here at start-up; the platform layer
// only runs the discovery, the lock test and the unlock, and maps every failure to -13.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver_handle.h"

// What the platform layer needs of an Opal device (CLumraOpalDevice in the drive subsystem).
class SedDevice {
public:
    virtual ~SedDevice() = default;
    // 0 when the TCG Level 0 discovery succeeded.
    virtual int Discovery0() = 0;
    // True only for a locking-enabled, locked Enterprise, Opal 1.0 or Opal 2.0 device.
    virtual bool IsLocked() = 0;
    // True when the discovery showed such a device with locking enabled, locked or not.
    virtual bool LockingEnabled() = 0;
    // 0 when the global locking range was unlocked with the key.
    virtual int UnlockGlobalRange(const std::string& key) = 0;
    // Status of the last TCG method the device ran (0 = success).
    virtual int last_method_status() const = 0;
};

// Builds the device for a drive's kernel instance; the third argument is the transport's
// retry count.
using SedDeviceFactory = std::function<std::unique_ptr<SedDevice>(
    const std::shared_ptr<LumraHandle>& kernel, uint32_t instance, int retries)>;
void lumra_os_set_sed_device_factory(SedDeviceFactory factory);

struct SedProbeResult {
    bool locked = false;
};

// 0 or -13; -130 when no Opal device is available in this build.
int lumra_os_sed_query(const std::shared_ptr<LumraHandle>& kernel, uint32_t instance,
                       SedProbeResult& result);
int lumra_os_sed_unlock(const std::shared_ptr<LumraHandle>& kernel, uint32_t instance,
                        const std::string& key);
