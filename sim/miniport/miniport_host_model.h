// What the miniport takes from the machine description and the device tree.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lumrasim/machine.h"
#include "lumrasim/miniport.h"

namespace lumra::sim {

class OpalModel;
class VdDisk;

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

}  // namespace lumra::sim
