// The event catalogue as shipped in "l10n/en-us.json", built into the program. The storage
// service falls back to it when the catalogue file of the install folder cannot be read.
#pragma once

#include <string_view>

namespace lumra {

std::string_view builtin_event_catalogue();

}  // namespace lumra
