// The media of a block slot whose lower disk carries a TPer: reads and writes of a locked
// global range are refused, as the drive refuses them.
#pragma once

#include <memory>

#include "../miniport/slot_server.h"

namespace lumra::sim {

class OpalModel;

// `media` itself when `tper` is null.
std::unique_ptr<SlotMedia> opal_guarded_media(std::unique_ptr<SlotMedia> media, std::shared_ptr<OpalModel> tper);

}  // namespace lumra::sim
