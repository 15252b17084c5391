// The NVMe controller model of a described controller: the bridge from the machine
// description to the Identify/SMART/feature builders of the controller model.
#pragma once

#include "lumrasim/machine.h"
#include "lumrasim/nvme_model.h"

namespace lumra::sim {

// Backing files become host paths inside the current state directory.
NvmeModelDesc nvme_model_desc(const NvmeControllerDesc& controller);

}  // namespace lumra::sim
