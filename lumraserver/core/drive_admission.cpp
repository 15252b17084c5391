/*
 * Decides, from controller limits and an NVMe subsystem listing handed in, whether a device is
 * acceptable and what is taken along with it. For an NVMe controller on PCI the unit is the whole
 * subsystem: drive_guid_of turns a namespace's WWID into the NQN, and the boot-disk and disk-list
 * functions look the subsystem up by that NQN, so the name has to be resolved before they are
 * called.
 */
#include "drive_admission.h"

#include <cstdint>

#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/platform/volumes.h"

namespace lumra {

namespace {

// 2 to the power shift in decimal; shifts past the width are written as a power.
std::string power_of_two(uint32_t shift) {
    // Shifting a 64-bit value by 64 or more is undefined, so 12 gives "4096" but 64 gives "2^64".
    if (shift < 64) return std::to_string(uint64_t{1} << shift);
    return "2^" + std::to_string(shift);
}

}  // namespace

std::string check_nvme_limits(const NVMeCtrlLimits& limits) {
    if (limits.queue_len == kNvmeLimitsNotProbed) return {};
    // An MDTS of 0 passes because NVMe defines it as no limit; 4 is refused with "16 pages", while
    // 5 (32 pages) passes.
    if (limits.mdts >= 1 && limits.mdts <= 4)
        return "MDTS is too small: " + power_of_two(limits.mdts) + " pages";
    if (limits.mpsmin != 0) return "MPSMIN is not supported: " + std::to_string(limits.mpsmin);
    if (limits.queue_len < 256)
        return "queue len is too small: " + std::to_string(limits.queue_len);
    if (limits.lba_shift != 9 && limits.lba_shift != 12)
        return "LBA size is not supported: " + power_of_two(limits.lba_shift);
    return {};
}

std::string trim_trailing_blanks(const std::string& text) {
    const size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string drive_guid_of(const std::string& name, uint32_t pd_type,
                          const NVMeSubsystemList& subsystems) {
    if (pd_type != kPdtNvmePci) return name;
    // A name the index lacks comes back unchanged, which covers a name that is already the NQN as
    // well as an unlisted device.
    auto ref = subsystems.wwid_index.find(name);
    return ref == subsystems.wwid_index.end() ? name : ref->second.nqn;
}

bool holds_boot_disk(const std::string& guid, uint32_t pd_type, const NVMeSubsystemList& subsystems,
                     const std::set<std::string>& boot_ids) {
    if (boot_ids.count(guid) != 0) return true;
    if (pd_type != kPdtNvmePci) return false;
    auto subsystem = subsystems.subsystems.find(guid);
    if (subsystem == subsystems.subsystems.end()) return false;
    // A namespace without a WWID is skipped, so that it cannot match an empty entry among the boot
    // ids.
    for (const auto& entry : subsystem->second.namespaces)
        if (!entry.second.wwid.empty() && boot_ids.count(entry.second.wwid) != 0) return true;
    return false;
}

std::vector<std::string> disks_taken_with(const std::string& guid, const std::string& path,
                                          uint32_t pd_type, const NVMeSubsystemList& subsystems) {
    if (pd_type == kPdtNvmePci) {
        auto subsystem = subsystems.subsystems.find(guid);
        if (subsystem != subsystems.subsystems.end() && !subsystem->second.namespaces.empty()) {
            std::vector<std::string> disks;
            for (const auto& entry : subsystem->second.namespaces)
                disks.push_back(entry.second.path);
            return disks;
        }
    }
    // Falling back to the device's own path keeps the list from being empty, which
    // any_disk_has_volume would answer with false.
    return {path};
}

bool any_disk_has_volume(const std::vector<std::string>& disks) {
    for (const std::string& disk : disks)
        if (lumra_os_disk_has_volume(disk)) return true;
    return false;
}

}  // namespace lumra
