// UTF-8 text to and from the UTF-16 text of the Windows calls.
#pragma once

#include <windows.h>

#include <string>

#ifndef _WIN32
#include <lumrasim/text.h>
#endif

namespace lumractl::winsys {

// On Windows the text is converted in two calls: the first, with no buffer, only returns the
// number of UTF-16 units, and the second fills a string of that size. The length is passed
// explicitly, so no terminator is counted in n, and empty text gives n = 0 and an empty result.
inline std::u16string to_wide(const std::string& text) {
#ifdef _WIN32
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
    return std::u16string(w.begin(), w.end());
#else
    return lumra::sim::utf8_to_utf16(text);
#endif
}

inline std::string to_utf8(const std::u16string& text) {
#ifdef _WIN32
    std::wstring w(text.begin(), text.end());
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
#else
    return lumra::sim::utf16_to_utf8(text);
#endif
}

// The pointer leads into the buffer of s, so it holds only while s lives and is not resized. The
// cast relies on WCHAR being 16 bits wide, like char16_t.
inline WCHAR* wide_ptr(std::u16string& s) { return reinterpret_cast<WCHAR*>(s.data()); }
inline const WCHAR* wide_ptr(const std::u16string& s) {
    return reinterpret_cast<const WCHAR*>(s.c_str());
}

}  // namespace lumractl::winsys
