// lumra_server as a Windows service under the simulated service control manager.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lumrasim/clock.h>
#include <lumrasim/process.h>
#include <lumrasim/scm.h>
#include <lumrasim/testing.h>

#include <string>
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

// Started by the service control manager the server takes no arguments and serves on the
// default port, so test processes take turns.
class DefaultPortLock {
  public:
    DefaultPortLock() : fd_(open("/tmp/lumra-e2e-default-port.lock", O_RDWR | O_CREAT, 0666)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~DefaultPortLock() {
        if (fd_ >= 0) close(fd_);
    }

  private:
    int fd_;
};

class ServiceModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lumra::sim::process::set_program("C:\\Program Files\\Vantorix\\bin\\lumra_server.exe",
                                         LUMRA_SERVER_BINARY);
        ASSERT_EQ(run(LUMRA_SERVER_BINARY, {"install"}).exit_code, 0);
        std::string error;
        pid_ = lumra::sim::scm::start_service("LumraServer", &error);
        ASSERT_GT(pid_, 0) << error;
        ASSERT_TRUE(lumra::sim::scm::wait_for_state("LumraServer", kRunning, 60000))
            << server_log();
    }

    DefaultPortLock port_lock_;
    FreshHost host_;
    pid_t pid_ = -1;
};

TEST_F(ServiceModeTest, StartInterrogateStopReportSequence) {
    EXPECT_EQ(health_status("127.0.0.1:50056", 5s), "SERVING");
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

TEST_F(ServiceModeTest, PreshutdownWaitsTwentySecondsReportingEverySecond) {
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
