// The names of the LED patterns (the schema's LedPattern values), as the LED configuration
// file keys its special patterns and as the service's log lines name a slot's pattern.
// Included by both programs so the client's view of the configuration and the service's
// reading of it use the same names.
#pragma once

#include <cstdint>
#include <string>

namespace lumra {

inline std::string led_pattern_name(std::int32_t pattern) {
    switch (pattern) {
        case 0:
            return "normal";
        case 1:
            return "failure";
        case 2:
            return "rebuild";
        case 3:
            return "locate";
        case 4:
            return "hotspare";
        case 6:
            return "missing";
        default:
            return "unknown";
    }
}

}  // namespace lumra
