// lumra_server as a Windows service under the simulated service control manager.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lumrasim/clock.h>
#include <lumrasim/process.h>
#include <lumrasim/scm.h>
#include <lumrasim/testing.h>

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

std::vector<Report> reports() {
    std::vector<Report> out;
    for (const auto& r : lumra::sim::scm::status_log("LumraServer")) {
        out.push_back({r["state"], r["controls"], r["exit"], r["checkpoint"], r["wait_hint"]});
    }
    return out;
}

// The installed service's command line gets "-p PORT": started by the service control manager
// the server then serves on a port of this test alone, not on the default one that any other
// server of the machine may hold.
void serve_on_port(int port) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = OpenServiceW(manager, u"LumraServer", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    const std::string image = lumra::sim::scm::service("LumraServer").value("image", "") +
                              " -p " + std::to_string(port);
    const std::u16string wide(image.begin(), image.end());
    EXPECT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     SERVICE_NO_CHANGE, wide.c_str(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr))
        << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// The last state the service reported, once it is RUNNING or STOPPED (0 on time-out).
DWORD wait_running_or_stopped(uint64_t timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto log = lumra::sim::scm::status_log("LumraServer");
        const DWORD last = log.empty() ? 0 : log.back().value("state", 0u);
        if (last == kRunning || last == kStopped) return last;
        if (std::chrono::steady_clock::now() >= until) return 0;
        std::this_thread::sleep_for(20ms);
    }
}

class ServiceModeTest : public ::testing::Test {
  protected:
    void start(int port) {
        port_ = port;
        lumra::sim::process::set_program("C:\\Program Files\\Vantorix\\bin\\lumra_server.exe",
                                         LUMRA_SERVER_BINARY);
        ASSERT_EQ(run(LUMRA_SERVER_BINARY, {"install"}).exit_code, 0);
        ASSERT_NO_FATAL_FAILURE(serve_on_port(port_));
        std::string error;
        pid_ = lumra::sim::scm::start_service("LumraServer", &error);
        ASSERT_GT(pid_, 0) << error;
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    FreshHost host_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Every test but the one below starts a service that serves.
class ServingServiceTest : public ServiceModeTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start(free_port()));
        ASSERT_EQ(wait_running_or_stopped(60000), kRunning) << server_log();
    }
};

// Another process holds the port: the service reports STOPPED with the address error and the
// process ends by itself, without waiting for a stop control.
TEST_F(ServiceModeTest, ServiceWhosePortIsTakenStopsAtOnce) {
    PortHolder holder;
    ASSERT_NO_FATAL_FAILURE(start(holder.port()));
    ASSERT_EQ(wait_running_or_stopped(60000), kStopped) << server_log();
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
    EXPECT_EQ(reports(), expected);
    EXPECT_TRUE(lumra::sim::scm::event_log().empty());
}

TEST_F(ServingServiceTest, PreshutdownWaitsTwentySecondsReportingEverySecond) {
    lumra::sim::clock::set_rate(100);
    EXPECT_EQ(lumra::sim::scm::send_control("LumraServer", 15), 0);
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
    EXPECT_EQ(reports(), expected);

    // The reports of the wait come a second of sim time apart (at least: a loaded machine
    // may stretch a sleep, never shorten it).
    auto log = lumra::sim::scm::status_log("LumraServer");
    ASSERT_GE(log.size(), 23u);
    for (size_t i = 3; i < 23; ++i) {
        double gap = log[i]["t_ms"].get<double>() - log[i - 1]["t_ms"].get<double>();
        EXPECT_GE(gap, 990) << "report " << i;
    }
    double wait = log[22]["t_ms"].get<double>() - log[2]["t_ms"].get<double>();
    EXPECT_GE(wait, 19900) << "the fixed wait is 20 seconds";
}

}  // namespace
}  // namespace lumra::e2e
