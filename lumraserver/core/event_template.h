// Filling an event's message template with its keys.
#pragma once

#include <map>
#include <string>

namespace lumra {

// Replaces every "${key}" by the key's value, or by "???" when the event lacks the key.
// One pass from left to right: text that a value brings in is not searched again, so a value
// that itself reads "${...}" stays as it is and the expansion always ends.
std::string expand_event_template(const std::string& message,
                                  const std::map<std::string, std::string>& keys);

}  // namespace lumra
