// Every structure's Windows x64 size and named offsets are asserted where it is declared; this
// unit instantiates all the headers together, so a clash between them fails the build.
#include <windows.h>
#include <dpapi.h>
#include <intrin.h>
#include <objbase.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

namespace {

TEST(Abi, LayoutsOfTheCallsRecordsMatchWindowsX64) {
    EXPECT_EQ(sizeof(OVERLAPPED), 32u);
    EXPECT_EQ(offsetof(OVERLAPPED, hEvent), 24u);
    EXPECT_EQ(sizeof(STARTUPINFOW), 104u);
    EXPECT_EQ(offsetof(STARTUPINFOA, hStdError), 96u);
    EXPECT_EQ(sizeof(SECURITY_ATTRIBUTES), 24u);
    EXPECT_EQ(sizeof(SERVICE_STATUS), 28u);
    EXPECT_EQ(sizeof(SERVICE_STATUS_PROCESS), 36u);
    EXPECT_EQ(sizeof(WIN32_FIND_DATAW), 592u);
    EXPECT_EQ(sizeof(WIN32_FIND_DATAA), 320u);
    EXPECT_EQ(sizeof(DATA_BLOB), 16u);
    EXPECT_EQ(sizeof(CRITICAL_SECTION), 40u);
    EXPECT_EQ(sizeof(FILETIME), 8u);
    EXPECT_EQ(sizeof(GUID), 16u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE), ~uintptr_t(0));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE), 0x80000002u);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), static_cast<HRESULT>(0x80070005));
    EXPECT_EQ(STD_OUTPUT_HANDLE, 0xFFFFFFF5u);
}

}  // namespace
