/*
 * Checks how simulated command lines are answered: by built-in replies, by scripts a test adds, or
 * by a real test program registered under a Windows path. One helper starts a process with its
 * output on a pipe, drains the pipe and collects the exit code. The command interpreter calls are
 * tested apart from it, through their return values and the command log.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <windows.h>

#include "lumrasim/process.h"
#include "lumrasim/testing.h"
#include "lumrasim/text.h"

namespace lumra::sim {
namespace {

struct Outcome {
    BOOL started = FALSE;
    // Taken right after CreateProcessA, so it explains a failure only when started is false.
    DWORD error = 0;
    std::string out;
    DWORD exit_code = 0;
    // How the read loop ended; a broken pipe is the normal end, when the last writer is gone.
    DWORD last_read_error = 0;
};

// CreateProcessA with the standard output on a pipe, read to the end, as the platform's exec does.
Outcome run(const std::string& line) {
    Outcome r;
    // The TRUE makes the pipe handles inheritable, which the child needs to write to them.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd, wr;
    EXPECT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdOutput = wr;
    si.hStdError = wr;
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable command line, so it gets a copy.
    std::string cmd = line;
    r.started = CreateProcessA(nullptr, cmd.data(), &sa, &sa, TRUE, 0, nullptr, nullptr, &si, &pi);
    r.error = GetLastError();
    // The parent's own write end must go before the reading starts. While it is open the pipe has
    // a writer, and the loop below would never see the end.
    CloseHandle(wr);
    if (r.started) {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(rd, buf, sizeof buf, &n, nullptr)) r.out.append(buf, n);
        r.last_read_error = GetLastError();
        // Waiting comes after the draining: a child blocked on a full pipe would never exit if the
        // order were turned round.
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
        GetExitCodeProcess(pi.hProcess, &r.exit_code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(rd);
    return r;
}

class Processes : public ::testing::Test {
protected:
    void SetUp() override {
        // Ties the Windows path to the host binary that runs in its place.
        process::set_program("C:\\Program Files\\Sim Test\\tool.exe", SIM_TEST_PROGRAM);
    }
    TempHost host_;
};

std::string env_value(const char16_t* name) {
    char16_t buf[512];
    DWORD n = GetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(name),
                                      reinterpret_cast<LPWSTR>(buf), 512);
    // On success the count leaves out the terminator; a value too long for the buffer gives the
    // size needed instead. That case and a missing variable both come back as an empty string.
    return n == 0 || n >= 512 ? std::string() : utf16_to_utf8(std::u16string(buf, n));
}

TEST_F(Processes, TheEnvironmentHoldsTheWindowsDefaults) {
    EXPECT_EQ(env_value(u"ProgramFiles"), "C:\\Program Files");
    EXPECT_EQ(env_value(u"ProgramFiles(x86)"), "C:\\Program Files (x86)");
    EXPECT_EQ(env_value(u"ProgramData"), "C:\\ProgramData");
    EXPECT_EQ(env_value(u"SystemRoot"), "C:\\Windows");
    EXPECT_EQ(env_value(u"SystemDrive"), "C:");
}

TEST_F(Processes, CommandInterpreterAnswersAndRecordsButRunsNothing) {
    // In this test's own state directory: runs side by side must not see each other's file, and
    // what a shell that did run the line made goes with the directory.
    const std::string owned = host_.path("owned");
    ASSERT_FALSE(std::filesystem::exists(owned));
    // A host shell would take the semicolon as a separator and run touch, so the absent file shows
    // that none saw the line.
    EXPECT_EQ(process::system(("x; touch " + owned).c_str()), 9009);
    EXPECT_FALSE(std::filesystem::exists(owned));
    EXPECT_EQ(_wsystem(u"diskperf.exe -N >nul 2>&1"), 0);
    EXPECT_FALSE(process::disk_counters_on());
    EXPECT_EQ(process::system("taskkill /F /IM taskmgr* >nul 2>&1"), 128);
    EXPECT_EQ(process::system("diskperf.exe -Y >nul 2>&1"), 0);
    EXPECT_TRUE(process::disk_counters_on());
    auto log = process::command_log();
    // All four calls are logged in order, from the wide and the narrow entry alike, so entries 1
    // and 3 are the two diskperf lines.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1]["line"], "diskperf.exe -N >nul 2>&1");
    EXPECT_EQ(log[3]["line"], "diskperf.exe -Y >nul 2>&1");
    // A host shell would have created a file of this name for the redirection.
    EXPECT_FALSE(std::filesystem::exists("nul"));
}

TEST_F(Processes, ScriptedCommandsAnswerThroughThePipe) {
    // The same line fails first, so its later success comes from the script.
    Outcome unknown = run("dmsetup info lumra0");
    EXPECT_FALSE(unknown.started);
    EXPECT_EQ(unknown.error, ERROR_FILE_NOT_FOUND);

    // 102400 bytes need at least 25 reads of the helper's 4096-byte buffer, so one read cannot
    // pass for the whole output.
    std::string big(100 * 1024, 'x');
    process::add_script({"dmsetup info .*", big, "", 0, 0});
    Outcome scripted = run("dmsetup info lumra0");
    ASSERT_TRUE(scripted.started);
    EXPECT_EQ(scripted.out, big);
    EXPECT_EQ(scripted.last_read_error, ERROR_BROKEN_PIPE);
    EXPECT_EQ(scripted.exit_code, 0u);

    Outcome refused = run("taskkill /F /IM wmiapsrv*");
    EXPECT_EQ(refused.exit_code, 128u);
    EXPECT_EQ(refused.out, "ERROR: The process \"wmiapsrv*\" not found.\r\n");
}

TEST_F(Processes, ProjectProgramRunsWithItsWholeExitCode) {
    // An unquoted image path with blanks resolves as CreateProcess tries its prefixes.
    Outcome echo = run("C:\\Program Files\\Sim Test\\tool.exe echo hello 1001");
    ASSERT_TRUE(echo.started) << echo.error;
    EXPECT_EQ(echo.out, "hello");
    // A host exit status keeps only the low 8 bits, which would turn 1001 into 233.
    EXPECT_EQ(echo.exit_code, 1001u);
    Outcome big = run("\"C:\\Program Files\\Sim Test\\tool.exe\" big 200000");
    EXPECT_EQ(big.out.size(), 200000u);
    EXPECT_EQ(big.exit_code, 0u);
}

}  // namespace
}  // namespace lumra::sim
