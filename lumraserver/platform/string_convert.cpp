/*
 * Converts text between UTF-8 and UTF-16, and compares wide text without regard to ASCII case. Two
 * routes exist: one measures and then fills a buffer through the system's code-page calls, the
 * other decodes and encodes the bits itself. The routes differ on an embedded NUL: the code-page
 * route ends the text there, while the string forms of the direct route carry it through. The
 * functions share no state and may be called in any order.
 */
#include "string_convert.h"

#include <cstdint>

namespace lumra {

namespace {

// Letters outside A to Z pass unchanged, so É and é stay different whatever the locale. Zero maps
// only to zero, which the pointer form of wide_iequals relies on to find the end.
WCHAR fold(WCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c - 'A' + 'a') : c; }

}  // namespace

WString to_wide_string(const std::string& text, UINT code_page) {
    const std::string narrow(text.c_str());  // up to the first NUL
    // A length of zero is an error for MultiByteToWideChar, so empty text returns before the call.
    if (narrow.empty()) return {};
    const int bytes = static_cast<int>(narrow.size());
    // With no output buffer the call only reports how many units are needed. An explicit input
    // length means no terminator is counted or written.
    const int units = MultiByteToWideChar(code_page, 0, narrow.data(), bytes, nullptr, 0);
    if (units <= 0) return {};
    // The extra zero unit ends the text for the c_str() copy below, since the second call fills at
    // most the measured units.
    WString out(static_cast<size_t>(units) + 1, WCHAR{0});
    MultiByteToWideChar(code_page, 0, narrow.data(), bytes, out.data(), units);
    return WString(out.c_str());
}

std::string to_narrow_string(const WString& text, UINT code_page) {
    const WString wide(text.c_str());
    if (wide.empty()) return {};
    const int units = static_cast<int>(wide.size());
    // Both trailing arguments, the default character and its used flag, must be null for CP_UTF8,
    // or the call fails.
    const int bytes = WideCharToMultiByte(code_page, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<size_t>(bytes) + 1, '\0');
    WideCharToMultiByte(code_page, 0, wide.data(), units, out.data(), bytes, nullptr, nullptr);
    return std::string(out.c_str());
}

// UTF-8 and UTF-16 are converted here rather than through the code-page calls, so that the
// result is the same on every platform; invalid sequences become U+FFFD.
WString utf8_to_wide(const std::string& text) {
    WString out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        uint32_t c = p[i];
        // The lead byte gives the number of continuation bytes; 9 marks a byte that cannot start a
        // sequence, such as a stray 0x97.
        const size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
        bool valid = extra != 9 && i + extra < n;
        if (valid && extra > 0) {
            // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
            // continuation bytes.
            c &= 0x3Fu >> extra;
            for (size_t k = 1; k <= extra && valid; ++k) {
                valid = (p[i + k] & 0xC0) == 0x80;
                c = (c << 6) | (p[i + k] & 0x3F);
            }
            valid = valid && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        }
        if (!valid) {
            out.push_back(static_cast<WCHAR>(0xFFFD));
            // Only one byte is skipped, so decoding resumes at the next one. A text cut off after
            // E6 97 therefore gives two U+FFFD.
            ++i;
            continue;
        }
        i += extra + 1;
        if (c >= 0x10000) {
            // U+1D11E leaves 0xD11E here; its upper ten bits, 0x34, give D834 and its lower ten,
            // 0x11E, give DD1E.
            c -= 0x10000;
            out.push_back(static_cast<WCHAR>(0xD800 + (c >> 10)));
            out.push_back(static_cast<WCHAR>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<WCHAR>(c));
        }
    }
    return out;
}

std::string wide_to_utf8(const WString& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
            static_cast<uint16_t>(text[i + 1]) >= 0xDC00 && static_cast<uint16_t>(text[i + 1]) <= 0xDFFF) {
            // The increment inside the expression consumes the low half, so the loop does not meet
            // it again as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(text[++i]) - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string wide_to_utf8(const WCHAR* text) {
    return text == nullptr ? std::string() : wide_to_utf8(WString(text));
}

// The bound is tested before the unit is read, so a buffer filled without a NUL yields exactly
// max_units units.
WString wide_from_buffer(const WCHAR* buffer, size_t max_units) {
    size_t length = 0;
    while (length < max_units && buffer[length] != 0) ++length;
    return WString(buffer, length);
}

// Both pointers must be non-null and NUL-terminated. When one text is shorter, its NUL differs
// from the other's unit and the loop stops before reading past either end.
bool wide_iequals(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        if (fold(*a) != fold(*b)) return false;
        if (*a == 0) return true;
    }
}

bool wide_iequals(const WString& a, const WString& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace lumra
