// What the miniport takes from the machine description and the device tree.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../devices/disk_device.h"
#include "lumrasim/machine.h"
#include "lumrasim/miniport.h"

namespace lumra::sim {

class OpalModel;
class VdDisk;

// The settings of the description's "miniport" object. Its keys: "pool_nodes" (NUMA nodes of
// the pools), "kernel_pgnr" and "gpu_pgnr" (pool pages), "driver_version", "strict",
// "completion" ("immediate" or "pending"), "die_register", "vd_vid" (VID and SSVID of the VD
// disks' NVMe identity, default 0xFFFE) and "vd_wwid_style", the SCSI name string of VD
// disks: "nqn" or "exact" (the default) reports the VD's NQN itself, "i" the NQN with its
// first letter replaced by "i", "prefix12" twelve characters of the miniport's own followed
// by the NQN. The three forms exercise the service's three WWID match rules.
MiniportSettings host_miniport_settings(const Machine& machine);
// The controller model of a described controller; backing files resolve in the state root.
NvmeModelDesc host_nvme_model(const NvmeControllerDesc& controller);
// The TPer of a controller (its own "opal" entry, overlaid by the machine's "opal" section
// under its name); null for a drive without one.
std::shared_ptr<OpalModel> host_opal_model(const Machine& machine, const NvmeControllerDesc& controller);
// The media under a present disk devnode with this PDO name.
uint32_t host_block_media(const std::u16string& pdo_name, BlockMedia& media);
// The owner data of a VD disk's devnode: the identity the disk's queries answer with.
nlohmann::json vd_identity_json(const VdDisk& disk, uint32_t vid);
// The model name of a VD disk's devnode ("vd<dg>.<vd>"), also the key of its disk state.
std::string vd_devnode_model(const VdDisk& disk);
// The disk a VD disk's handle presents: SCSI-attached, "LUMRA" "VIRTUAL DRIVE" with the VD's
// revision and serial; an EUI-64 and the SCSI name string of its WWID; 4096-byte sectors;
// the NVMe identity of vd_nvme_model for the protocol queries.
DiskProfile vd_disk_profile(const VdDisk& disk, uint16_t vid);
// The live admin commands of a controller bound to this process's miniport; an empty
// function when this process does not own the miniport or the controller is not attached.
NvmeAdminExecutor owner_admin_executor(const std::string& nqn);

}  // namespace lumra::sim
