// Exact UTF-8 <-> UTF-16 conversion (surrogate pairs included) for the stand-in and its tests.
#pragma once

#include <string>
#include <string_view>

namespace lumra::sim {

// Invalid input becomes U+FFFD; `ok`, when given, reports whether the input was valid.
std::u16string utf8_to_utf16(std::string_view text, bool* ok = nullptr);
std::string utf16_to_utf8(std::u16string_view text, bool* ok = nullptr);

// ASCII case folding, as Windows paths and instance ids are compared.
std::u16string ascii_lower(std::u16string_view text);
std::string ascii_lower(std::string_view text);
bool iequals(std::u16string_view a, std::u16string_view b);
bool iequals(std::string_view a, std::string_view b);

}  // namespace lumra::sim
