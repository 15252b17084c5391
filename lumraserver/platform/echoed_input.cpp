#include "echoed_input.h"

namespace lumra {

std::string echoed_input(std::string_view input) {
    if (input.size() <= kEchoedInputChars) return std::string(input);
    // The cut falls before a character, never inside one of UTF-8's sequences: a text field
    // of a reply must stay valid UTF-8 for the client to read it.
    size_t kept = kEchoedInputChars;
    while (kept > 0 && (static_cast<unsigned char>(input[kept]) & 0xC0) == 0x80) --kept;
    return std::string(input.substr(0, kept)) + "...";
}

}  // namespace lumra
