/*
 * Checks the simulated service control manager with a real test program that runs as the service
 * SimTest. The fixture registers the program, installs the service and queries its state; the
 * tests then start it, send it controls and read the status log it leaves behind. A start is
 * followed by a wait for SERVICE_RUNNING before any control is sent, and by a wait for the exit
 * where the log is read. Some tests speed up the sim clock to shorten long waits and compare
 * against real time to show that they did.
 */
#include <signal.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include <windows.h>

#include "lumrasim/clock.h"
#include "lumrasim/process.h"
#include "lumrasim/scm.h"
#include "lumrasim/testing.h"
#include "../support/sim_root.h"

namespace lumra::sim {
namespace {

constexpr const char* kImage = "C:\\Program Files\\Sim Test\\tool.exe";

class Services : public ::testing::Test {
protected:
    void SetUp() override { process::set_program(kImage, SIM_TEST_PROGRAM); }

    // Returns null if the service already exists, and the last error of CreateServiceW is still
    // readable after the manager handle is closed. The caller owns the returned handle. The image
    // path is quoted because it contains blanks.
    SC_HANDLE install() {
        SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE svc = CreateServiceW(mgr, u"SimTest", u"SimTest", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       u"\"C:\\Program Files\\Sim Test\\tool.exe\"", nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
        CloseServiceHandle(mgr);
        return svc;
    }

    // Opens handles of its own with the least access needed, so it does not depend on the one
    // returned by install.
    DWORD query_state() {
        SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE svc = OpenServiceW(mgr, u"SimTest", SERVICE_QUERY_STATUS);
        SERVICE_STATUS st{};
        EXPECT_TRUE(QueryServiceStatus(svc, &st));
        CloseServiceHandle(svc);
        CloseServiceHandle(mgr);
        return st.dwCurrentState;
    }

    TempHost host_;
};

TEST_F(Services, InstallRecordsTheServiceAndRefusesADuplicate) {
    SC_HANDLE svc = install();
    ASSERT_NE(svc, nullptr);
    auto record = scm::service("SimTest");
    EXPECT_EQ(record["type"], SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(record["start"], SERVICE_DEMAND_START);
    EXPECT_EQ(record["error_control"], SERVICE_ERROR_NORMAL);
    // No account was passed to CreateServiceW, and LocalSystem is the default.
    EXPECT_EQ(record["account"], "LocalSystem");
    EXPECT_EQ(record["image"], "\"C:\\Program Files\\Sim Test\\tool.exe\"");
    // The first handle is still open here, but it is the existing record that makes the second
    // install fail.
    EXPECT_EQ(install(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(query_state(), SERVICE_STOPPED);
    CloseServiceHandle(svc);
}

TEST_F(Services, DispatcherFailsOutsideTheScmAndTheProgramLogsIt) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW takes a writable command line, hence an array and not a pointer to the
    // literal.
    WCHAR cmd[] = u"\"C:\\Program Files\\Sim Test\\tool.exe\"";
    // Started directly and not by the SCM, so the program's dispatcher call fails with 1063. The
    // program logs that as an event and exits with 1001.
    ASSERT_TRUE(CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 1001u);
    auto log = scm::event_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["event_id"], 0xC0020001u);
    EXPECT_EQ(log[0]["type"], EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(log[0]["strings"], nlohmann::json({"SimTest", "StartServiceCtrlDispatcher failed with 1063"}));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST_F(Services, StartControlsAndStopAreReportedInOrder) {
    SC_HANDLE svc = install();
    ASSERT_GT(scm::start_service("SimTest"), 0);
    ASSERT_TRUE(scm::wait_for_state("SimTest", SERVICE_RUNNING, 10000));
    EXPECT_EQ(query_state(), SERVICE_RUNNING);

    // Deleting a running service marks it; it goes when it stops.
    EXPECT_TRUE(DeleteService(svc));
    SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The service still runs, so its record exists, but new opens are already refused. Only after
    // the exit does the error change to "does not exist", even though svc is still open then.
    EXPECT_EQ(OpenServiceW(mgr, u"SimTest", DELETE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

    EXPECT_EQ(scm::send_control("SimTest", SERVICE_CONTROL_INTERROGATE), 0);
    EXPECT_EQ(scm::send_control("SimTest", 200), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(scm::send_control("SimTest", SERVICE_CONTROL_STOP), 0);
    // The exit has to be waited for before the log is read, or the last reports could be missing.
    EXPECT_EQ(scm::wait_for_exit("SimTest", 10000), 0);

    std::vector<DWORD> states, checkpoints;
    for (auto& r : scm::status_log("SimTest")) {
        states.push_back(r["state"]);
        checkpoints.push_back(r["checkpoint"]);
    }
    EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING,
                                          SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    // Matches the states index by index: the two pending reports carry checkpoint 1, the others 0.
    EXPECT_EQ(checkpoints, (std::vector<DWORD>{1, 0, 0, 1, 0}));
    EXPECT_EQ(OpenServiceW(mgr, u"SimTest", DELETE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(mgr);
    CloseServiceHandle(svc);
}

TEST_F(Services, PreShutdownWaitHoldsLaterControlsAndFollowsTheSimClock) {
    install();
    ASSERT_GT(scm::start_service("SimTest"), 0);
    ASSERT_TRUE(scm::wait_for_state("SimTest", SERVICE_RUNNING, 10000));
    clock::set_rate(100);  // after the start-up, whose wait is in real seconds
    auto real0 = std::chrono::steady_clock::now();
    // The control returns only after the handler has finished its whole wait.
    EXPECT_EQ(scm::send_control("SimTest", SERVICE_CONTROL_PRESHUTDOWN), 0);
    // Two sim seconds at rate 100 are 20 ms of real time, so staying under 2 s shows that the wait
    // follows the sim clock.
    EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(2));
    clock::set_rate(1);  // the process's exit takes real time
    EXPECT_EQ(scm::wait_for_exit("SimTest", testing::kPatienceMs), 0);
    auto log = scm::status_log("SimTest");
    ASSERT_GE(log.size(), 5u);
    // Entries 0 and 1 belong to the start-up. Entries 2 to 4 are three reports with two gaps of
    // 1000 ms, hence at least 2000.
    uint64_t first = log[2]["t_ms"], last = log[4]["t_ms"];
    EXPECT_GE(last - first, 2000u);  // three reports a sim second apart
    EXPECT_EQ(log[2]["wait_hint"], 60000u);
}

// The SCM waits for a control handler a bounded time, as Windows does (30 s), and then reports
// the control as failed instead of waiting for ever.
TEST_F(Services, AStalledControlHandlerFailsTheControlAfterTheScmsTimeOut) {
    install();
    pid_t pid = scm::start_service("SimTest");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(scm::wait_for_state("SimTest", SERVICE_RUNNING, testing::kPatienceMs));
    // At this rate the 30 s limit passes in about 30 ms of real time.
    clock::set_rate(1000);
    auto real0 = std::chrono::steady_clock::now();
    // The -1 stands for a handler that gave no answer, as opposed to an error code the handler
    // returned.
    EXPECT_EQ(scm::send_control("SimTest", 201), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(20));
    clock::set_rate(1);
    ::kill(pid, SIGKILL);
    // The stalled service was killed, so its exit code says nothing and is ignored.
    scm::wait_for_exit("SimTest", testing::kPatienceMs);
}

// A service process ends as soon as its dispatcher has run the control that stopped it (here
// a control whose handler returns after service_main did); its result still reaches the SCM.
TEST_F(Services, TheResultOfTheLastControlReachesTheScmBeforeTheServiceEnds) {
    install();
    // The result races with the end of the process, so one good round could be luck.
    for (int i = 0; i < 5; ++i) {
        ASSERT_GT(scm::start_service("SimTest"), 0);
        ASSERT_TRUE(scm::wait_for_state("SimTest", SERVICE_RUNNING, testing::kPatienceMs));
        EXPECT_EQ(scm::send_control("SimTest", 202), 0) << "round " << i;
        // The exit must be complete before the next round starts the same service again.
        EXPECT_EQ(scm::wait_for_exit("SimTest", testing::kPatienceMs), 0);
    }
}

// A test that fails while its service runs must not leave the service behind: it would hold
// the test's output open, and ctest would wait for it until its time-out.
TEST_F(Services, AServiceStillRunningEndsWithItsHost) {
    // A second host, because the fixture's own cannot be destroyed in the middle of a test. The
    // program is set again and the service installed after it is made.
    auto other = std::make_unique<TempHost>();
    process::set_program(kImage, SIM_TEST_PROGRAM);
    install();
    pid_t pid = scm::start_service("SimTest");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(scm::wait_for_state("SimTest", SERVICE_RUNNING, testing::kPatienceMs));
    other.reset();
    // Signal 0 only asks whether the process exists. A child that has ended but was not reaped
    // would still count, so the host must also have collected it.
    EXPECT_NE(::kill(pid, 0), 0) << "the service outlived its host";
}

}  // namespace
}  // namespace lumra::sim
