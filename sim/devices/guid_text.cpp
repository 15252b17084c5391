/*
 * Converts GUIDs to braced lower-case text and back, each by one fixed format string; text that
 * does not parse gives nullopt.
 */
#include "guid_text.h"

#include <cstdio>

namespace lumra::sim {

std::string guid_to_text(const GUID& g) {
    // The text takes 38 characters and a NUL, so it fits.
    char b[48];
    std::snprintf(b, sizeof b, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return b;
}

std::optional<GUID> guid_from_text(const std::string& text) {
    std::string t = text;
    // Braces come off only as a pair: one alone leaves 37 characters, which the next check
    // refuses.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36) return std::nullopt;
    unsigned d1, d2, d3, b[8];
    char tail;
    // Exactly 11 fields must convert; a twelfth, into tail, means characters follow the last byte.
    if (std::sscanf(t.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &b[6], &b[7], &tail) != 11)
        return std::nullopt;
    GUID g{d1, static_cast<uint16_t>(d2), static_cast<uint16_t>(d3), {}};
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b[i]);
    return g;
}

}  // namespace lumra::sim
