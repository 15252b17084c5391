// set, start and stop consistency_check against a fake service on loopback.
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/client_env.h"
#include "testing/fake_service.h"
#include "testing/refusals.h"

namespace lumractl {
namespace {

using testing::ClientEnv;
using ::testing::ElementsAre;
using testing::FakeService;
using ::testing::IsEmpty;

using Fixture = testing::ClientAndService;

// Each entry holds a command line, the expected exit code and the expected error text. Code 3
// marks input that is wrong in form. The lone excluded_dgs case expects 2, because there the range
// error itself is reported. The start command wraps the same kind of range error in a SyntaxError,
// so "0-4" ends with 3.
TEST(ConsistencyCheckCommands, ArgumentChecks) {
    Fixture f;
    // Words are matched exactly, so "Daily" and "AUTO_FIX" are refused. Dates are checked in
    // stages: first the slashes, then year, month, day and hour, each with its own message.
    // 2021/02/29 passes the separate month and day limits and fails only as a whole date, since
    // 2021 is not a leap year.
    const std::vector<testing::Refusal> cases = {
        {{"set", "cc", "policy"},
         3,
         "Set consistency check failed: Requires at least 2 argument(s)"},
        {{"set", "cc", "schedule_mode", "Daily"},
         3,
         "Set consistency check failed: Unknown schedule_mode value: Daily"},
        {{"set", "cc", "schedule_mode", "hourly", "2022/05/01"},
         3,
         "Set consistency check failed: Need exactly 4 arguments"},
        {{"set", "cc", "schedule_mode", "off", "now"},
         3,
         "Set consistency check failed: Need exactly 2 arguments"},
        {{"set", "cc", "schedule_mode", "daily", "2022-05-01", "1"},
         3,
         "Set consistency check failed: Failed to parse date: 2022-05-01"},
        {{"set", "cc", "schedule_mode", "daily", "y/05/01", "1"},
         3,
         "Set consistency check failed: Invalid year: y"},
        {{"set", "cc", "schedule_mode", "weekly", "2022/13/01", "0"},
         3,
         "Set consistency check failed: Invalid month: 13"},
        {{"set", "cc", "schedule_mode", "weekly", "2022/12/32", "0"},
         3,
         "Set consistency check failed: Invalid day: 32"},
        {{"set", "cc", "schedule_mode", "weekly", "2022/12/01", "24"},
         3,
         "Set consistency check failed: Invalid hour: 24"},
        {{"set", "cc", "schedule_mode", "monthly", "2021/02/29", "3"},
         3,
         "Set consistency check failed: Invalid date: 2021/02/29"},
        {{"set", "cc", "policy", "auto_fix", "x"},
         3,
         "Set consistency check failed: Need exactly 2 arguments"},
        {{"set", "cc", "policy", "AUTO_FIX"},
         3,
         "Set consistency check failed: Unknown consistency check policy: AUTO_FIX"},
        {{"set", "cc", "excluded_dgs", "4"},
         2,
         "Set consistency check failed: Out of range: Min=0, Max=3, Input=4"},
        {{"set", "cc", "interval", "1"},
         3,
         "Set consistency check failed: Unknown consistency check config: interval"},
        {{"start", "cc"}, 3, "Start consistency check failed: Requires at least 1 argument(s)"},
        {{"start", "cc", "task"}, 3, "Start consistency check failed: only manual_task supported"},
        {{"start", "cc", "manual_task", "0-4"},
         3,
         "Start consistency check failed: Invalid DG IDs: Invalid ID range: Min=0, Max=3, "
         "Input=0-4"},
        {{"start", "cc", "manual_task", "-p", "fix"},
         3,
         "Start consistency check failed: Unknown consistency check policy: fix"},
        {{"stop", "cc"}, 3, "Stop consistency check failed: Requires exactly 1 argument(s)"},
        {{"stop", "cc", "manual_task"},
         3,
         "Stop consistency check failed: only current_task supported"},
    };
    testing::expect_refusals(f, cases);
    // The fake has recorded no call after all these cases, so every refusal was made on the client
    // side.
    EXPECT_THAT(f.service.call_names(), IsEmpty());
}

// Runs the accepted forms first and then reads the recorded requests back by call name, in the
// order they were sent. This checks the parsed values and not just the exit codes.
TEST(ConsistencyCheckCommands, SettingsReachTheService) {
    Fixture f;
    EXPECT_EQ(f.run({"set", "cc", "schedule_mode", "daily", "2022/05/01", "13"}).code, 0);
    EXPECT_EQ(f.run({"set", "consistency_check", "schedule_mode", "continuously"}).code, 0);
    auto r = f.run({"set", "cc", "policy", "stop_on_error"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Set consistency check successfully.\n");
    // The word none still sends a request, with an empty list. It is a setting of its own and not
    // a missing argument.
    EXPECT_EQ(f.run({"set", "cc", "excluded_dgs", "none"}).code, 0);
    // A range, a single id and a repeated id are combined: 0-1 gives 0 and 1, then 3 is added, and
    // the second 1 is dropped. The service gets 0, 1, 3.
    EXPECT_EQ(f.run({"set", "cc", "excluded_dgs", "0-1", "3", "1"}).code, 0);

    auto modes = f.service.requests<::luapi::CCSetScheduleModeRequest>("CCSetScheduleMode");
    // The size checks are ASSERTs because the lines after them index into the vector; a missing
    // request must end the test there.
    ASSERT_EQ(modes.size(), 2u);
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 122 and 4 mean May 2022. With tm_isdst
    // at -1, mktime decides on daylight saving itself. The expected epoch is therefore 13:00 in
    // the local time zone of the machine, and the test holds in any zone.
    tm.tm_year = 122;
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 13;
    tm.tm_isdst = -1;
    EXPECT_EQ(modes[0].mode(), ::luapi::CCS_DAILY);
    EXPECT_EQ(modes[0].base_epoch(), static_cast<std::uint64_t>(std::mktime(&tm)));
    EXPECT_EQ(modes[1].mode(), ::luapi::CCS_CONTINUOUSLY);
    // A mode given without a date leaves the base time at 0.
    EXPECT_EQ(modes[1].base_epoch(), 0u);
    auto policies = f.service.requests<::luapi::CCSetPolicyRequest>("CCSetPolicy");
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0].policy(), ::luapi::CCP_STOP_ON_ERROR);
    auto excluded = f.service.requests<::luapi::CCSetExcludedDGsRequest>("CCSetExcludedDGs");
    ASSERT_EQ(excluded.size(), 2u);
    EXPECT_THAT(excluded[0].dg_ids(), IsEmpty());
    EXPECT_THAT(excluded[1].dg_ids(), ElementsAre(0, 1, 3));
}

// Covers the optional parts of start first, then what the user sees when the service refuses a
// start or a stop.
TEST(ConsistencyCheckCommands, StartAndStopWithTheServiceRefusals) {
    Fixture f;
    EXPECT_EQ(f.run({"start", "cc", "manual_task"}).code, 0);
    EXPECT_EQ(f.run({"start", "cc", "manual_task", "-p", "auto_fix", "2", "3"}).code, 0);
    auto starts = f.service.requests<::luapi::CCStartManualTaskRequest>("CCStartManualTask");
    ASSERT_EQ(starts.size(), 2u);
    // With no ids and no -p, the request carries an empty list and CCP_NONE; the client does not
    // fill in the groups itself.
    EXPECT_THAT(starts[0].dg_ids(), IsEmpty());
    EXPECT_EQ(starts[0].policy(), ::luapi::CCP_NONE);
    EXPECT_THAT(starts[1].dg_ids(), ElementsAre(2, 3));
    EXPECT_EQ(starts[1].policy(), ::luapi::CCP_AUTO_FIX);

    // From here on the fake answers this call with an error. FAILED_PRECONDITION is 9 in gRPC, and
    // the client passes that number on as its exit code, with the service's message after its own
    // prefix.
    f.service.set_status("CCStartManualTask",
                         grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                      "Failed to start manual CC: Another CC task is running."));
    auto r = f.run({"start", "cc", "manual_task"});
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(
        r.err,
        "Start consistency check failed: Failed to start manual CC: Another CC task is running.\n");

    // The status set above belongs to CCStartManualTask alone, so stop still succeeds.
    r = f.run({"stop", "cc", "current_task"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Stop consistency check successfully.\n");
    f.service.set_status("CCStopCurrentTask",
                         grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                      "Failed to stop current CC: No running CC task."));
    // With --format json the failure is printed on the output stream as a record whose Result is
    // null, and the exit code stays 9.
    r = f.run({"stop", "cc", "current_task", "--format", "json"});
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.out,
              "{\n    \"ErrorCode\": 9,\n"
              "    \"ErrorMessage\": \"Failed to stop current CC: No running CC task.\",\n"
              "    \"Result\": null\n}\n");
}

}  // namespace
}  // namespace lumractl
