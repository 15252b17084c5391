// The storage devices of the machine behind CreateFileW: "\\.\PHYSICALDRIVEn", disk and NVMe
// storage-port interface paths, "\\.\C:" and "\\?\Volume{guid}".
#pragma once

#include <nlohmann/json.hpp>

namespace lumra::sim {

// Registers the openers of the machine's disks, NVMe adapters and volumes (once per process;
// every program linking the stand-in does this at start-up).
void register_storage_devices();

// The volatile state of the machine's disks and volumes (cleared by a reboot), for tests:
// {"disks": {"sas0": {"offline", "read_only", "flushes", "layout_deletes", "cache_information",
// "attribute_log": [...]}}, "volumes": {guid: {"locks", "unlocks", "dismounts", ...}},
// "features": {"nvme0": {"vwc"}}}.
nlohmann::json storage_device_state();

}  // namespace lumra::sim
