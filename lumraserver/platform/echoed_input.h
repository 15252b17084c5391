// Texts that quote what a caller or a file gave: the quote is cut, so that an oversize input
// never makes an oversize error text, log line or reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumra {

// Characters of an input kept in a text that quotes it.
inline constexpr size_t kEchoedInputChars = 256;

// The input itself when it is at most kEchoedInputChars long, else its first
// kEchoedInputChars characters followed by "...".
std::string echoed_input(std::string_view input);

}  // namespace lumra
