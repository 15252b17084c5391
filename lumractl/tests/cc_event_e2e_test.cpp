// The consistency-check and event commands against a real lumra_server on a loopback port: the
// settings the set commands make are what describe shows, a manual check of a real RAID 5
// group starts and stops with the service's refusals reported as they came, and the events of
// it are listed with their catalogue texts, filtered and deleted.
#include <signal.h>

#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "lumraapi_public_service.grpc.pb.h"
#include "testing/client_env.h"

namespace lumractl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string nqn(int n) { return "nqn.2024-01.org.example.lumrasim:nvme" + std::to_string(n); }

class CheckAndEventCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("ProgramFiles", "C:\\Program Files", 1);
        start_server();
    }
    void start_server() {
        ASSERT_TRUE(lumra::e2e::start_debug_server(LUMRA_SERVER_BINARY, port_, server_, 60s))
            << lumra::e2e::server_log() << server_->err();
    }

    testing::RunResult run(std::vector<std::string> args) {
        args.push_back("--daemon-port");
        args.push_back(port_);
        return testing::run_client(args);
    }
    nlohmann::json json_of(std::vector<std::string> args) {
        args.push_back("--format");
        args.push_back("json");
        testing::RunResult r = run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        return j.is_discarded() ? nlohmann::json() : j["Result"];
    }
    // A RAID 5 group DG0 of three drives, made without initialisation.
    void make_group() {
        testing::RunResult r = run({"create", "pd", "-q", nqn(0), nqn(1), nqn(2)});
        ASSERT_EQ(r.code, 0) << r.err;
        r = run({"create", "dg", "RAID5", "0-2", "-q", "-f"});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    std::string events_text(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"list", "event"});
        testing::RunResult r = run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out + r.err;
    }

    lumra::e2e::FreshHost host_;
    std::string port_;
    std::unique_ptr<lumra::e2e::Process> server_;
};

TEST_F(CheckAndEventCommands, SetCommandsChangeWhatDescribeShows) {
    EXPECT_EQ(run({"set", "cc", "policy", "auto_fix"}).code, 0);
    EXPECT_EQ(run({"set", "cc", "excluded_dgs", "3", "1"}).code, 0);
    EXPECT_EQ(run({"set", "cc", "schedule_mode", "daily", "2031/05/01", "2"}).code, 0);
    nlohmann::json cc = json_of({"describe", "cc"});
    EXPECT_EQ(cc["Policy"], "auto_fix");
    EXPECT_EQ(cc["ExcludedDgs"], nlohmann::json::array({1, 3}));
    EXPECT_EQ(cc["ScheduleMode"], "daily");
    std::tm base{};
    base.tm_year = 2031 - 1900;
    base.tm_mon = 4;
    base.tm_mday = 1;
    base.tm_hour = 2;
    base.tm_isdst = -1;
    const std::int64_t epoch = std::mktime(&base);
    EXPECT_EQ(cc["ScheduleBaseTime"], epoch);
    EXPECT_EQ(cc["NextScheduleTime"], epoch) << "a base in the future is the next start";

    // Saved before each call returned: a server killed at once starts again with them.
    server_->signal(SIGKILL);
    ASSERT_TRUE(server_->wait(60s).has_value());
    ASSERT_NO_FATAL_FAILURE(start_server());
    EXPECT_EQ(json_of({"describe", "cc"}), cc);

    EXPECT_EQ(run({"set", "cc", "excluded_dgs", "none"}).code, 0);
    EXPECT_EQ(run({"set", "cc", "schedule_mode", "off"}).code, 0);
    cc = json_of({"describe", "cc"});
    EXPECT_EQ(cc["ExcludedDgs"], nlohmann::json::array());
    EXPECT_EQ(cc["ScheduleMode"], "off");
    EXPECT_EQ(cc["NextScheduleTime"], 0);
}

// Every read of the drives answers 50 ms late, so the check is still running whatever the
// machine's load when the client asks for a second start and then stops it.
class ASlowCheck : public CheckAndEventCommands {
  protected:
    void SetUp() override {
        ::setenv("LUMRA_SIM_FAULTS",
                 R"({"point": "nvme.io", "match": {"opcode": 2}, "action": {"delay": 50}})", 1);
        CheckAndEventCommands::SetUp();
    }
    void TearDown() override { ::unsetenv("LUMRA_SIM_FAULTS"); }
};

TEST_F(ASlowCheck, StartsStopsAndLeavesItsEvents) {
    ASSERT_NO_FATAL_FAILURE(make_group());

    testing::RunResult r = run({"start", "cc", "manual_task", "1"});
    EXPECT_EQ(r.code, 5);
    EXPECT_THAT(r.err, HasSubstr("Failed to start manual CC: No suitable DGs for CC.")) << r.err;

    r = run({"start", "cc", "manual_task", "-p", "stop_on_error", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    nlohmann::json task = json_of({"describe", "cc"})["CurrentTask"];
    EXPECT_EQ(task["Running"], true);
    EXPECT_EQ(task["Policy"], 1);
    ASSERT_EQ(task["SubTasks"].size(), 1u) << task.dump();
    EXPECT_EQ(task["SubTasks"][0]["DgId"], 0);
    EXPECT_GT(task["SubTasks"][0]["EndPos"].get<std::uint64_t>(), 0u);
    r = run({"describe", "cc"});
    EXPECT_THAT(r.out, HasSubstr("-DG0: Checking (progress: ")) << r.out;

    r = run({"start", "cc", "manual_task", "0"});
    EXPECT_EQ(r.code, 6);
    EXPECT_THAT(r.err, HasSubstr("Failed to start manual CC: Another CC task is running."));

    r = run({"stop", "cc", "current_task"});
    EXPECT_EQ(r.code, 0) << r.err;
    task = json_of({"describe", "cc"})["CurrentTask"];
    EXPECT_EQ(task["Running"], false);
    EXPECT_EQ(task["SubTasks"], nlohmann::json::array());
    r = run({"stop", "cc", "current_task"});
    EXPECT_EQ(r.code, 5);
    EXPECT_THAT(r.err, HasSubstr("Failed to stop current CC: No running CC task."));

    // The events of the group and of the check, with the catalogue's texts.
    const std::string all = events_text();
    EXPECT_THAT(all, HasSubstr("[INFO] Drive Group 0 has been successfully created."));
    EXPECT_THAT(all, HasSubstr("[INFO] DG0 CC has started."));
    EXPECT_THAT(all, HasSubstr("[INFO] Consistency Check for Drive Group 0 has been manually "
                               "aborted."));
    EXPECT_THAT(events_text({"-s", "warning"}), Not(HasSubstr("[INFO]")));
    EXPECT_THAT(events_text({"--end-time", "2001-01-01 00:00:00"}),
                HasSubstr("No events can be listed"));
    const nlohmann::json listed = json_of({"list", "event"});
    ASSERT_TRUE(listed.is_array());
    EXPECT_GE(listed.size(), 3u);

    // Keep the newest one, then none.
    EXPECT_EQ(run({"delete", "event", "-e", "1"}).code, 0);
    EXPECT_EQ(json_of({"list", "event"}).size(), 1u);
    EXPECT_EQ(run({"delete", "event", "-e", "0"}).code, 0);
    EXPECT_THAT(events_text(), HasSubstr("No events can be listed"));
}

}  // namespace
}  // namespace lumractl
