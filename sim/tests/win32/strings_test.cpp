/*
 * Checks the Win32 and CRT text calls on UTF-16 strings: UTF-8 conversion, number parsing,
 * comparison, bounded formatting and system messages. Tests that read the last error or system
 * messages first set up a TempHost; the CRT test needs none. Each call is checked by its return
 * value, and by the stored text or the last error where these matter.
 */
#include <string>

#include <gtest/gtest.h>

#include <windows.h>

#include "lumrasim/testing.h"

namespace {

TEST(Strings, Utf8RoundTripsWithSurrogatesAndSizeQueries) {
    lumra::sim::TempHost host;
    const char* text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € 😀, 9 bytes
    // A null target asks for the size: 1 + 1 + 2 units, the last character being a surrogate pair.
    // Length -1 counts the NUL too, giving 5.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 9, nullptr, 0), 4);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 5);
    WCHAR wide[5];
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 5), 5);
    EXPECT_EQ(wide[2], 0xD83D);
    EXPECT_EQ(wide[3], 0xDE00);
    char back[10];
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 10, nullptr, nullptr), 10);
    EXPECT_STREQ(back, text);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, wide, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // Without the strict flag the bad byte becomes U+FFFD instead of failing the call.
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", 2, wide, 5), 2);
    EXPECT_EQ(wide[1], 0xFFFD);
}

TEST(Strings, CrtNamesBehaveAsTheMsvcRuntime) {
    EXPECT_EQ(_wtoi(u"6000"), 6000);
    EXPECT_EQ(_wtoi(u"abc"), 0);
    EXPECT_EQ(_wtoi(u" -12x"), -12);
    EXPECT_EQ(_wcsicmp(u"INSTALL", u"install"), 0);
    // Case is folded first; by raw code 'a' (0x61) would sort after 'B' (0x42).
    EXPECT_LT(_wcsicmp(u"a", u"B"), 0);
    EXPECT_EQ(_wcsnicmp(u"DEBUGx", u"debugY", 5), 0);
    EXPECT_EQ(lstrlenW(u"abc"), 3);
    WCHAR buf[80];
    EXPECT_EQ(swprintf_s(buf, 80, u"%s failed with %d (%u/%x)", u"StartServiceCtrlDispatcher", 1063, 7u, 255u), 50);
    EXPECT_EQ(std::u16string(buf), u"StartServiceCtrlDispatcher failed with 1063 (7/ff)");
    WCHAR small[8];
    // Truncation keeps 7 characters and the NUL, and reports the cut as -1.
    EXPECT_EQ(_snwprintf_s(small, 8, _TRUNCATE, u"%s failed", u"Everything"), -1);
    EXPECT_EQ(std::u16string(small), u"Everyth");
    EXPECT_DEATH(swprintf_s(small, 8, u"%s", u"far too long"), "invalid parameter");
}

TEST(Strings, SystemMessagesEndInCrLfAndUnknownCodesFail) {
    lumra::sim::TempHost host;
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0, text,
                             sizeof text, nullptr);
    EXPECT_EQ(std::string(text, n), "Access is denied.\r\n");
    WCHAR* allocated = nullptr;
    // With ALLOCATE_BUFFER the text argument is the address of a pointer, and the caller frees the
    // result with LocalFree.
    n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, 1168, 0, reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
    EXPECT_EQ(std::u16string(allocated, n), u"Element not found.\r\n");
    LocalFree(allocated);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 4242, 0, text, sizeof text, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

}  // namespace
