// Linux device names behind the entries of a file-system table and behind a stripe-cache
// device, as the mount-dependency update needs them.
#pragma once

#include <string>

#include "internal/luoutput/status_error.h"

namespace lumractl::common {

// "UUID=u" names /dev/disk/by-uuid/u; a link is resolved; the result is the last element.
Error GetFSTABDevName(const std::string& device, std::string* name);

// The back-end disk of a stripe-cache device ("dmsetup table /dev/<name>"), or the name
// itself when there is none.
std::string GetStripecacheBackendDev(const std::string& name);

}  // namespace lumractl::common
