// Whether a device may become a physical drive: the controller limits of an NVMe device, and
// the clean-up of device texts as clients send them. They change nothing; they only answer.
#pragma once

#include <string>

#include "lumraserver/platform/nvme_query.h"

namespace lumra {

// Empty when the controller is acceptable (or its limits were not probed), else the reason:
// a transfer size of 2 to 16 pages, a minimum page size above 4 KiB, queues shorter than 256
// entries, a block size other than 512 or 4096 bytes, in that order.
std::string check_nvme_limits(const NVMeCtrlLimits& limits);

// A copy without trailing blanks, tabs, carriage returns and line feeds.
std::string trim_trailing_blanks(const std::string& text);

}  // namespace lumra
