// lumra_server as a Windows service under the simulated service control manager.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lumrasim/clock.h>
#include <lumrasim/process.h>
#include <lumrasim/scm.h>
#include <lumrasim/testing.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;

constexpr DWORD kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;
constexpr DWORD kAccepted = 0x141;

struct Report {
    DWORD state, controls, exit_code, checkpoint, wait_hint;
    bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "{state " << r.state << ", controls 0x" << std::hex << r.controls << std::dec
              << ", exit " << r.exit_code << ", checkpoint " << r.checkpoint << ", hint "
              << r.wait_hint << "}";
}

// The service's reports from the `first`.
std::vector<Report> reports(size_t first) {
    std::vector<Report> out;
    const auto log = lumra::sim::scm::status_log("LumraServer");
    for (size_t i = first; i < log.size(); ++i) {
        const auto& r = log[i];
        out.push_back({r["state"], r["controls"], r["exit"], r["checkpoint"], r["wait_hint"]});
    }
    return out;
}

// The installed service's command line gets "-p PORT": started by the service control manager
// the server then serves on a port of this test alone, not on the default one that any other
// server of the machine may hold.
void serve_on_port(const std::string& installed_image, int port) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = OpenServiceW(manager, u"LumraServer", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    const std::string image = installed_image + " -p " + std::to_string(port);
    const std::u16string wide(image.begin(), image.end());
    EXPECT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     SERVICE_NO_CHANGE, wide.c_str(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr))
        << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// The last state the service reported from the `first` report on, once it is RUNNING or
// STOPPED (0 on time-out).
DWORD wait_running_or_stopped(size_t first, uint64_t timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto log = lumra::sim::scm::status_log("LumraServer");
        const DWORD last = log.size() <= first ? 0 : log.back().value("state", 0u);
        if (last == kRunning || last == kStopped) return last;
        if (std::chrono::steady_clock::now() >= until) return 0;
        std::this_thread::sleep_for(20ms);
    }
}

class ServiceModeTest : public ::testing::Test {
  protected:
    // Installs the service once, then starts it serving on `port`.
    void start(int port) {
        port_ = port;
        if (installed_image_.empty()) {
            lumra::sim::process::set_program(
                "C:\\Program Files\\Vantorix\\bin\\lumra_server.exe", LUMRA_SERVER_BINARY);
            ASSERT_EQ(run(LUMRA_SERVER_BINARY, {"install"}).exit_code, 0);
            installed_image_ = lumra::sim::scm::service("LumraServer").value("image", "");
        }
        ASSERT_NO_FATAL_FAILURE(serve_on_port(installed_image_, port_));
        first_report_ = lumra::sim::scm::status_log("LumraServer").size();
        std::string error;
        pid_ = lumra::sim::scm::start_service("LumraServer", &error);
        ASSERT_GT(pid_, 0) << error;
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    FreshHost host_;
    std::string installed_image_;
    int port_ = 0;
    pid_t pid_ = -1;
    size_t first_report_ = 0;  // the first report of the last start
};

// Every test but the one below starts a service that serves. A port found free may be taken
// by another test's program before the service binds it; the service then stops at once with
// the address error (as the test below shows) and is started again on another port. The
// reports the tests compare are those of the start that serves.
class ServingServiceTest : public ServiceModeTest {
  protected:
    void SetUp() override {
        for (int attempt = 1;; ++attempt) {
            ASSERT_NO_FATAL_FAILURE(start(free_port()));
            const DWORD state = wait_running_or_stopped(first_report_, 60000);
            if (state == kRunning) return;
            ASSERT_EQ(state, kStopped) << server_log();
            ASSERT_EQ(lumra::sim::scm::status_log("LumraServer").back().value("exit", 0u), 10048u)
                << server_log();
            ASSERT_GE(lumra::sim::scm::wait_for_exit("LumraServer", 30000), 0) << server_log();
            ASSERT_LT(attempt, 5) << "every port found free was taken: " << server_log();
        }
    }
};

// Another process holds the port: the service reports STOPPED with the address error and the
// process ends by itself, without waiting for a stop control.
TEST_F(ServiceModeTest, ServiceWhosePortIsTakenStopsAtOnce) {
    PortHolder holder;
    ASSERT_NO_FATAL_FAILURE(start(holder.port()));
    ASSERT_EQ(wait_running_or_stopped(first_report_, 60000), kStopped) << server_log();
    EXPECT_EQ(lumra::sim::scm::status_log("LumraServer").back().value("exit", 0u), 10048u);
    EXPECT_GE(lumra::sim::scm::wait_for_exit("LumraServer", 30000), 0)
        << "the server does not end after its gRPC server failed to start\n"
        << server_log();
    EXPECT_THAT(server_log(), ::testing::HasSubstr("Failed to start gRPC server on 127.0.0.1:" +
                                                   std::to_string(holder.port())));
}

TEST_F(ServingServiceTest, StartInterrogateStopReportSequence) {
    EXPECT_EQ(health_status(address(), 5s), "SERVING");
    EXPECT_EQ(lumra::sim::scm::send_control("LumraServer", 4), 0);      // interrogate
    EXPECT_EQ(lumra::sim::scm::send_control("LumraServer", 200), 120);  // unknown
    EXPECT_EQ(lumra::sim::scm::send_control("LumraServer", 1), 0);      // stop
    EXPECT_EQ(lumra::sim::scm::wait_for_exit("LumraServer", 60000), 0);

    const std::vector<Report> expected = {
        {kStartPending, kAccepted, 0, 1, 120000}, {kRunning, kAccepted, 0, 0, 0},
        {kRunning, kAccepted, 0, 0, 0},  // interrogate re-reports
        {kStopPending, kAccepted, 0, 2, 120000},  {kStopped, 0, 0, 0, 0},
    };
    EXPECT_EQ(reports(first_report_), expected);
    EXPECT_TRUE(lumra::sim::scm::event_log().empty());
}

TEST_F(ServingServiceTest, PreshutdownWaitsTwentySecondsReportingEverySecond) {
    // The fixed wait runs on a clock twenty times as fast. The rest of the stop (the core's
    // preparation, the server's shutdown, the process's end) takes as long in real time
    // whatever the clock: it runs in real time again, or the control manager's limits (sim
    // time) would come a twentieth as soon and a loaded machine would miss them. The wait ends
    // with the report of the stop proper, the 24th report.
    const size_t reports_of_the_wait = first_report_ + 24;
    lumra::sim::clock::set_rate(20);
    std::future<int64_t> handled = std::async(std::launch::async, [] {
        return lumra::sim::scm::send_control("LumraServer", 15);
    });
    const auto until = std::chrono::steady_clock::now() + 120s;
    auto waited = [&] {
        return lumra::sim::scm::status_log("LumraServer").size() >= reports_of_the_wait ||
               handled.wait_for(0s) == std::future_status::ready;
    };
    while (!waited() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    lumra::sim::clock::set_rate(1);
    EXPECT_EQ(handled.get(), 0);
    EXPECT_EQ(lumra::sim::scm::wait_for_exit("LumraServer", 120000), 0);
    lumra::sim::clock::reset();

    std::vector<Report> expected = {
        {kStartPending, kAccepted, 0, 1, 120000},
        {kRunning, kAccepted, 0, 0, 0},
    };
    DWORD checkpoint = 2;
    for (int i = 0; i < 21; ++i)
        expected.push_back({kStopPending, kAccepted, 0, checkpoint++, 60000});
    expected.push_back({kStopPending, kAccepted, 0, checkpoint++, 120000});
    expected.push_back({kStopped, 0, 0, 0, 0});
    EXPECT_EQ(reports(first_report_), expected);

    // The reports of the wait come a second of sim time apart (at least: a loaded machine
    // may stretch a sleep, never shorten it).
    const auto all = lumra::sim::scm::status_log("LumraServer");
    ASSERT_GE(all.size(), first_report_ + 23);
    auto t_ms = [&](size_t i) { return all[first_report_ + i]["t_ms"].get<double>(); };
    for (size_t i = 3; i < 23; ++i) EXPECT_GE(t_ms(i) - t_ms(i - 1), 990) << "report " << i;
    double wait = t_ms(22) - t_ms(2);
    EXPECT_GE(wait, 19900) << "the fixed wait is 20 seconds";
}

}  // namespace
}  // namespace lumra::e2e
