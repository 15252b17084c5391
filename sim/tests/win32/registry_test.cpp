/*
 * Checks the simulated registry through one value that the default machine already has and one key
 * made by the test. Two helpers read and write that value in the way a program would, returning
 * the status of the first call that fails. The tests cover what another process and a reboot see,
 * the size and type rules of reading, and a write made to fail.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <windows.h>

#include "lumrasim/faults.h"
#include "lumrasim/state.h"
#include "lumrasim/testing.h"

namespace lumra::sim {
namespace {

constexpr const char16_t* kKey = u"SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

// The type flag makes the call fail for a value that is not a DWORD, so success also vouches for
// the type.
LSTATUS read_dword(DWORD& value) {
    DWORD type = 0, size = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, kKey, u"HwSchMode", RRF_RT_REG_DWORD | RRF_NOEXPAND, &type,
                        &value, &size);
}

LSTATUS write_dword(DWORD value) {
    HKEY h = nullptr;
    DWORD disp = 0;
    // Opens the key if it exists and creates it otherwise, so the helper works in both cases. The
    // handle is closed whether or not the value could be set.
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &h, &disp);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(h, u"HwSchMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(h);
    return rc;
}

TEST(Registry, DefaultMachineHasTheGraphicsSchedulingValue) {
    TempHost host;
    DWORD value = 0;
    ASSERT_EQ(read_dword(value), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
}

TEST(Registry, WrittenValueIsSeenByASecondProcessAndSurvivesReboot) {
    TempHost host;
    // The default is 2 as well, so it is deleted first; a 2 read later can then only come from
    // write_dword.
    ASSERT_EQ(RegDeleteValueW([] {
                  HKEY h;
                  RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &h);
                  return h;
              }(),
                              u"HwSchMode"),
              ERROR_SUCCESS);
    DWORD value = 0;
    EXPECT_EQ(read_dword(value), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(write_dword(2), ERROR_SUCCESS);
    pid_t child = fork();
    if (child == 0) {
        // The child reads through the same state directory and reports by exit status, as its
        // gtest failures would not reach the parent.
        set_state_root(host.root());
        DWORD v = 0;
        _exit(read_dword(v) == ERROR_SUCCESS && v == 2 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(reboot());
    EXPECT_EQ(read_dword(value), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
}

TEST(Registry, TypeMismatchSizeQueryAndSmallBuffer) {
    TempHost host;
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Lumra", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                              nullptr),
              ERROR_SUCCESS);
    const char16_t text[] = u"hello";
    ASSERT_EQ(RegSetValueExW(h, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
    DWORD d = 0, size = 4;
    // Key and value are found in another case; the call fails only because the value is a string.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"software\\LUMRA", u"name", RRF_RT_REG_DWORD, nullptr, &d, &size),
              ERROR_UNSUPPORTED_TYPE);
    size = 0;
    // With no buffer the call just reports the size: five letters and a terminator of two bytes
    // each, 12 in all.
    EXPECT_EQ(RegGetValueW(h, nullptr, u"Name", RRF_RT_REG_SZ, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, sizeof text);
    char16_t small[2];
    size = sizeof small;
    // The 4-byte buffer is too small, and the size comes back as the 12 bytes needed, so a caller
    // can retry with it.
    EXPECT_EQ(RegGetValueW(h, nullptr, u"Name", RRF_RT_REG_SZ, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    char narrow[16];
    size = sizeof narrow;
    EXPECT_EQ(RegQueryValueExA(h, "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size), ERROR_SUCCESS);
    EXPECT_STREQ(narrow, "hello");
    RegCloseKey(h);
}

TEST(Registry, InjectedSetFailureLeavesTheValue) {
    TempHost host;
    // The fault sits on the set call alone, so write_dword still opens the key and fails at its
    // second step. The injected 5 is ERROR_ACCESS_DENIED.
    int id = faults::add({{"point", "win32.RegSetValueExW"}, {"action", {{"fail", 5}}}});
    EXPECT_EQ(write_dword(7), ERROR_ACCESS_DENIED);
    // Shows that the denial came from the fault and that it was hit once.
    EXPECT_EQ(faults::fired(id), 1u);
    DWORD value = 0;
    ASSERT_EQ(read_dword(value), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
}

}  // namespace
}  // namespace lumra::sim
