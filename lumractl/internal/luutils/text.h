// Text helpers of the listing commands: "${key}" templates of the event catalogue, NUMA node
// numbers, and the catalogue file itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/luoutput/status_error.h"

namespace lumractl::luutils {

// Replaces each "${key}" (shortest match, not across a line end) whose key is in values.
std::string ParseAndReplace(const std::string& text,
                            const std::map<std::string, std::string>& values);

// "N/A" for a negative node, else its number.
std::string NumaNodeStr(std::int64_t node);

struct LumraEvent {
    std::int64_t code = 0;
    std::string severity;
    std::map<std::string, std::string> messages;  // by catalogue version
};

inline constexpr const char* kEventCatalogPath = "C:/Program Files/Vantorix/l10n/en-us.json";

// The catalogue keyed by the decimal text of each entry's code.
Error GetEventL10nMap(std::map<std::string, LumraEvent>* events);
// The same from a catalogue text (used by GetEventL10nMap and its tests).
Error parse_event_catalog(const std::string& text, std::map<std::string, LumraEvent>* events);

}  // namespace lumractl::luutils
