// Shell folders and the module file name, narrow and wide.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include "lumrasim/faults.h"
#include "lumrasim/testing.h"

namespace lumra::sim {
namespace {

// Each path is plain ASCII, which lets the test widen it byte by byte for the comparison with the
// wide calls.
struct FolderCase {
    int csidl;
    const char* path;
};

// Both API generations must agree for each folder: the older pair answers with a BOOL, the newer
// one with an HRESULT.
TEST(ShellFolders, BothCallsGiveTheSameFolderNarrowAndWide) {
    TempHost host;
    for (FolderCase c : {FolderCase{CSIDL_PROGRAM_FILES, "C:\\Program Files"}, FolderCase{CSIDL_WINDOWS, "C:\\Windows"},
                         FolderCase{CSIDL_SYSTEM, "C:\\Windows\\system32"}}) {
        char narrow[MAX_PATH] = {};
        WCHAR wide[MAX_PATH] = {};
        ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, narrow, c.csidl, FALSE));
        EXPECT_STREQ(narrow, c.path);
        ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, wide, c.csidl, FALSE));
        // The iterator-range constructor turns each char into one char16_t, which is right only
        // for ASCII text.
        EXPECT_EQ(std::u16string(wide), std::u16string(c.path, c.path + std::string(c.path).size()));
        // Emptied so that the next two calls cannot pass on text left by the first two.
        narrow[0] = 0;
        wide[0] = 0;
        EXPECT_EQ(SHGetFolderPathA(nullptr, c.csidl, nullptr, 0, narrow), S_OK);
        EXPECT_STREQ(narrow, c.path);
        EXPECT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, 0, wide), S_OK);
        EXPECT_EQ(std::u16string(wide), std::u16string(c.path, c.path + std::string(c.path).size()));
    }
    char narrow[MAX_PATH];
    // An unknown folder number shows the two error channels: FALSE with the last error set, or the
    // HRESULT itself.
    EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, narrow, 0x7F, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SHGetFolderPathA(nullptr, 0x7F, nullptr, 0, narrow), E_INVALIDARG);
}

TEST(ShellFolders, AnInjectedFailureLeavesTheEmptyPath) {
    TempHost host;
    // The trailing * covers both the A and the W name, and a count of 0 keeps the rule in force
    // for more than one call.
    faults::add({{"point", "win32.SHGetSpecialFolderPath*"}, {"count", 0}, {"action", {{"fail", 5}}}});
    faults::add({{"point", "win32.SHGetFolderPath*"}, {"count", 0}, {"action", {{"fail", 0x80004005}}}});
    // The buffers start non-empty, so an empty result proves that the failing call wrote the
    // terminator.
    char narrow[MAX_PATH] = "x";
    WCHAR wide[MAX_PATH] = u"x";
    EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, narrow, CSIDL_PROGRAM_FILES, FALSE));
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_STREQ(narrow, "");
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, wide, CSIDL_PROGRAM_FILES, FALSE));
    EXPECT_EQ(wide[0], 0);
    narrow[0] = 'x';
    wide[0] = u'x';
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, narrow), E_FAIL);
    EXPECT_STREQ(narrow, "");
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, wide), E_FAIL);
    EXPECT_EQ(wide[0], 0);
}

// A buffer too small gets the path cut with its NUL, the buffer's size and 122, both ways.
TEST(ModuleFileName, FitsOrIsCutWithItsNul) {
    TempHost host;
    ::setenv("LUMRA_SIM_IMAGE", "C:\\Sim\\tool.exe", 1);  // 15 characters
    char narrow[32];
    WCHAR wide[32];
    // The returned length leaves out the NUL: 15 characters occupy 16 places.
    EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, 32), 15u);
    EXPECT_STREQ(narrow, "C:\\Sim\\tool.exe");
    EXPECT_EQ(GetModuleFileNameW(nullptr, wide, 32), 15u);
    EXPECT_EQ(std::u16string(wide), u"C:\\Sim\\tool.exe");

    // Cleared so that the error read below can only come from the cut call.
    SetLastError(0);
    // One place short: 14 characters and the NUL are stored, and the result equals the buffer's
    // size.
    EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, 15), 15u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(narrow, "C:\\Sim\\tool.ex");
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, wide, 15), 15u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(wide), u"C:\\Sim\\tool.ex");
    EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ::unsetenv("LUMRA_SIM_IMAGE");
}

}  // namespace
}  // namespace lumra::sim
