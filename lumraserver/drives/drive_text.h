// Text forms of the schema's states and modes, as they appear in log lines, event keys and
// replies, the parsers of the texts that come back from description files, markers and event
// filters, and three questions about states. The texts are part of what operators and the
// event database see, so they never change.
#pragma once

#include <cstdint>
#include <string>

// Value to text.
std::string dg_mode_to_string(int32_t mode);
std::string dg_state_to_string(int32_t state);
std::string pd_state_to_string(int32_t state);
std::string pd_type_to_string(int32_t type);
std::string led_pattern_to_string(int32_t pattern);
std::string led_state_to_string(int32_t state);
std::string led_type_to_string(int32_t type);
std::string rebuild_speed_to_string(int32_t speed);

// Text to value.
int32_t event_severity_from_string(const std::string& text);  // exact; 10 otherwise
int32_t led_pattern_from_string(const std::string& text);     // any case; 0 otherwise
int32_t led_state_from_string(const std::string& text);       // three spellings each; 0 otherwise
int32_t led_type_from_string(const std::string& text);        // any case; 2 otherwise
int32_t pd_marker_from_string(const std::string& text);       // any case; 0 otherwise

// An active group is launched on the GPU and may run virtual drives.
bool dg_state_active(int32_t state);
// ONLINE and REBUILD.
bool pd_state_active(int32_t state);
// The states in which a drive's metadata area is read, written or wiped.
bool pd_state_has_metadata(int32_t state);

// The event catalogue's code that announces a drive entering the state, -1 for none.
int32_t pd_state_event_code(int32_t state);
