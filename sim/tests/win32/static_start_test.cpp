// A program's objects of static initialisation use the stand-in before main and before the
// stand-in's own initialisers have run (they come later in link order): the service's stdout
// redirect opens its log, appends a marker and installs the handle as standard output. A binary
// of its own, so that nothing else touches the stand-in first.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "lumrasim/faults.h"
#include "lumrasim/owned_temp_dir.h"
#include "lumrasim/state.h"

namespace {

constexpr const char* kLog = "C:\\Program Files\\Vantorix\\logs\\lumra_server.stdout.log";
constexpr const char* kMarker = "========[static start]========\n";

// Defined before the redirect, so it is made first and removed at exit after the redirect's
// destructor has run: a fresh state directory for this process, which the next process of this
// test removes when this one was killed. It touches none of the stand-in's tables.
lumra::sim::OwnedTempDir g_dir("lumra-sim-static-");

const char* fresh_root() {
    if (g_dir.path().empty()) std::abort();
    ::setenv("LUMRA_SIM_ROOT", g_dir.path().c_str(), 1);
    // Loaded by the stand-in's start-up, which the redirect below brings about.
    ::setenv("LUMRA_SIM_FAULTS", R"({"point": "win32.GetFileAttributesW", "match": {"path": "*\\absent"},
                                     "count": 0, "action": {"fail": 5}})", 1);
    return g_dir.path().c_str();
}
const char* const g_root = fresh_root();

// Read before anything else of the stand-in ran: the variables every Windows process finds
// set are already there (a program that reads ProgramFiles first finds its install folder).
std::string env_value(const char* name) {
    char buf[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}
const std::string g_program_files = env_value("ProgramFiles");
const std::string g_system_root = env_value("SystemRoot");

struct StdoutRedirect {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD open_error = 0;
    BOOL wrote = FALSE;
    StdoutRedirect() {
        handle = CreateFileA(kLog, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            open_error = GetLastError();
        } else {
            SetFilePointer(handle, 0, nullptr, FILE_END);
            DWORD n = 0;
            wrote = WriteFile(handle, kMarker, static_cast<DWORD>(std::strlen(kMarker)), &n, nullptr);
        }
        SetStdHandle(STD_OUTPUT_HANDLE, handle);
    }
    // Runs at exit, after the stand-in's tables would have been destroyed were they globals.
    ~StdoutRedirect() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
StdoutRedirect g_redirect;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(StaticStart, WindowsDefaultsAreInPlaceBeforeTheFirstRead) {
    EXPECT_EQ(g_program_files, "C:\\Program Files");
    EXPECT_EQ(g_system_root, "C:\\Windows");
}

TEST(StaticStart, RedirectBeforeMainWritesTheLogWhilePrintfKeepsTheRealStdout) {
    ASSERT_NE(g_redirect.handle, INVALID_HANDLE_VALUE) << "error " << g_redirect.open_error;
    EXPECT_TRUE(g_redirect.wrote);
    EXPECT_EQ(lumra::sim::state_root(), g_root);
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), g_redirect.handle);
    // What the start-up set up before main is still in force.
    EXPECT_EQ(GetFileAttributesA("C:\\absent"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(lumra::sim::faults::list().size(), 1u);

    ::testing::internal::CaptureStdout();
    std::printf("to the caller\n");
    std::fflush(stdout);
    FILE* sink = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE)), 0), "a");
    ASSERT_NE(sink, nullptr);
    std::fprintf(sink, "into the log\n");
    std::fflush(sink);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "to the caller\n");

    std::string log = read_file(std::string(g_root) + "/fs/C/Program Files/Vantorix/logs/lumra_server.stdout.log");
    EXPECT_EQ(log, std::string(kMarker) + "into the log\n");
}

}  // namespace
