// Text helpers of the platform layer: device paths travel as UTF-8 and meet the system as
// UTF-16, and device properties are compared without regard to case.
#pragma once

#include <string>

#include "win_api.h"

namespace lumra {

using WString = std::basic_string<WCHAR>;

WString utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const WString& text);
std::string wide_to_utf8(const WCHAR* text);

// Conversions through the system's code-page calls (callers pass CP_UTF8, 65001). The text
// ends at its first NUL; a text the system cannot convert gives an empty result.
WString to_wide_string(const std::string& text, UINT code_page);
std::string to_narrow_string(const WString& text, UINT code_page);

// The text in a fixed buffer up to its first NUL, never past max_units.
WString wide_from_buffer(const WCHAR* buffer, size_t max_units);

// ASCII letters compared without regard to case, as the device properties need.
bool wide_iequals(const WCHAR* a, const WCHAR* b);
bool wide_iequals(const WString& a, const WString& b);

}  // namespace lumra
