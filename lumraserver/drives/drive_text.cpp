/*
 * Translates the numeric codes of drives, groups and LEDs to text, parses some of those words
 * back, and sorts states into classes. The functions keep no changing state and do not depend on
 * each other's order. A number without a name yields a fallback text, and unrecognised text yields
 * a default number, so no call reports an error. The parsers differ in how they treat letter case.
 */
#include "drive_text.h"

#include <algorithm>
#include <cctype>

#include "lumraapi_led_pattern_names.h"

namespace {

std::string lowered(std::string text) {
    // Going through unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool equals_ignoring_case(const std::string& a, const char* b) { return lowered(a) == lowered(b); }

}  // namespace

std::string dg_mode_to_string(int32_t mode) {
    switch (mode) {
        case 1:
            return "RAID0";
        case 2:
            return "RAID1";
        case 3:
            return "RAID10";
        case 4:
            return "RAID5";
        case 5:
            return "RAID6";
        default:
            return "UNKNOWN";
    }
}

std::string dg_state_to_string(int32_t state) {
    switch (state) {
        case 1:
            return "offline";
        case 2:
            return "optimal";
        case 3:
            return "degraded";
        case 4:
            return "partially degraded";
        case 5:
            return "recovery";
        case 6:
            return "failed";
        case 7:
            return "init";
        case 8:
            return "resync";
        case 9:
            return "rescue";
        default:
            return "unknown";
    }
}

// State 2 has no name here and comes out as "unknown", like 0 or any number above 8.
std::string pd_state_to_string(int32_t state) {
    switch (state) {
        case 1:
            return "online";
        case 3:
            return "failed";
        case 4:
            return "offline";
        case 5:
            return "rebuild";
        case 6:
            return "missing";
        case 7:
            return "unconfigured good";
        case 8:
            return "unconfigured bad";
        default:
            return "unknown";
    }
}

std::string pd_type_to_string(int32_t type) {
    switch (type) {
        case 1:
            return "NVME_PCI";
        case 2:
            return "NVME_FABRIC";
        case 3:
            return "SCSI";
        case 4:
            return "FAKE";
        case 5:
            return "GENERIC_BLK";
        case 6:
            return "NVME_FABRIC_NS";
        default:
            return "UNKNOWN";
    }
}

std::string led_pattern_to_string(int32_t pattern) { return lumra::led_pattern_name(pattern); }

std::string led_state_to_string(int32_t state) {
    switch (state) {
        case 0:
            return "OFF";
        case 1:
            return "ON";
        case 2:
            return "BLINK";
        default:
            return "UNKNOWN";
    }
}

std::string led_type_to_string(int32_t type) {
    switch (type) {
        case 0:
            return "PWR";
        case 1:
            return "ATTN";
        default:
            return "UNKNOWN";
    }
}

// Only 1, 4 and 16 have names; values between them, such as 2, are not rounded to a neighbour.
std::string rebuild_speed_to_string(int32_t speed) {
    switch (speed) {
        case 1:
            return "low";
        case 4:
            return "normal";
        case 16:
            return "high";
        default:
            return "(null)";
    }
}

// Matching is exact, so "Error" with a capital falls through to 10, the same value as "info".
int32_t event_severity_from_string(const std::string& text) {
    if (text == "info") return 10;
    if (text == "warning") return 20;
    if (text == "error") return 30;
    if (text == "critical") return 40;
    if (text == "fatal") return 50;
    return 10;
}

// Letter case is ignored, so "rebuild" gives 2. Unrecognised text gives 0, which a caller cannot
// tell from NORMAL.
int32_t led_pattern_from_string(const std::string& text) {
    static const struct {
        const char* name;
        int32_t value;
    } kPatterns[] = {{"NORMAL", 0}, {"FAILURE", 1},  {"REBUILD", 2},
                     {"LOCATE", 3}, {"HOTSPARE", 4}, {"MISSING", 6}};
    for (const auto& p : kPatterns) {
        if (equals_ignoring_case(text, p.name)) return p.value;
    }
    return 0;
}

// Accepts three spellings of each word rather than any case: "oN" gives 0, the number that
// led_state_to_string shows as OFF.
int32_t led_state_from_string(const std::string& text) {
    if (text == "on" || text == "On" || text == "ON") return 1;
    if (text == "blink" || text == "BLINK" || text == "Blink") return 2;
    return 0;
}

// Unrecognised text gives 2, outside the two known types, and led_type_to_string turns that into
// "UNKNOWN".
int32_t led_type_from_string(const std::string& text) {
    if (equals_ignoring_case(text, "PWR")) return 0;
    if (equals_ignoring_case(text, "ATTN")) return 1;
    return 2;
}

// Markers have a numbering of their own, not that of drive states: "offline" is 1 here, while
// pd_state_to_string uses 4 for it. 0 means no marker matched.
int32_t pd_marker_from_string(const std::string& text) {
    const std::string t = lowered(text);
    if (t == "offline") return 1;
    if (t == "online") return 2;
    if (t == "bad") return 3;
    if (t == "good") return 4;
    return 0;
}

// Degraded and rebuilding groups count as active; offline (1), failed (6) and unlisted numbers do
// not.
bool dg_state_active(int32_t state) {
    switch (state) {
        case 2:  // optimal
        case 3:  // degraded
        case 4:  // partially degraded
        case 5:  // recovery
        case 7:  // init
        case 8:  // resync
        case 9:  // rescue
            return true;
        default:
            return false;
    }
}

// Online and rebuild.
bool pd_state_active(int32_t state) { return state == 1 || state == 5; }

// The active states plus unconfigured good (7), so a drive can have metadata without being active.
bool pd_state_has_metadata(int32_t state) { return state == 1 || state == 5 || state == 7; }

// Codes do not follow the order of the states: 3 gives 10001 but 6 gives 10003, so they cannot be
// computed by adding an offset. -1 means the state has no event, as with 2.
int32_t pd_state_event_code(int32_t state) {
    switch (state) {
        case 1:
            return 10004;  // online
        case 3:
            return 10001;  // failed
        case 4:
            return 10002;  // offline
        case 5:
            return 10005;  // rebuild
        case 6:
            return 10003;  // missing
        case 7:
            return 10006;  // unconfigured good
        case 8:
            return 10000;  // unconfigured bad
        default:
            return -1;
    }
}
