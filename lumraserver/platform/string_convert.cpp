#include "string_convert.h"

namespace lumra {

namespace {

WCHAR fold(WCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c - 'A' + 'a') : c; }

}  // namespace

WString utf8_to_wide(const std::string& text) {
    if (text.empty()) return {};
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
    if (units <= 0) return {};
    WString out(static_cast<size_t>(units), WCHAR{0});
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                        units);
    return out;
}

std::string wide_to_utf8(const WString& text) {
    if (text.empty()) return {};
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                        bytes, nullptr, nullptr);
    return out;
}

std::string wide_to_utf8(const WCHAR* text) {
    return text == nullptr ? std::string() : wide_to_utf8(WString(text));
}

WString wide_from_buffer(const WCHAR* buffer, size_t max_units) {
    size_t length = 0;
    while (length < max_units && buffer[length] != 0) ++length;
    return WString(buffer, length);
}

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
