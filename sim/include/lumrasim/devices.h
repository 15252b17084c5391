// The storage devices of the machine behind CreateFileW: "\\.\PHYSICALDRIVEn", disk and NVMe
// storage-port interface paths, "\\.\C:" and "\\?\Volume{guid}".
#pragma once

namespace lumra::sim {

// Registers the openers of the machine's disks, NVMe adapters and volumes (once per process;
// every program linking the stand-in does this at start-up).
void register_storage_devices();

}  // namespace lumra::sim
