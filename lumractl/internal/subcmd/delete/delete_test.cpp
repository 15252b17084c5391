// The delete commands against a fake service on loopback.
#include <ctime>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/luoutput/streams.h"
#include "testing/client_env.h"
#include "testing/console_input.h"
#include "testing/fake_service.h"
#include "testing/refusals.h"

namespace lumractl {
namespace {

using testing::ClientEnv;
using ::testing::ElementsAre;
using testing::FakeService;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Fixture = testing::ClientAndService;

::luapi::FailedIDStatus failed(std::uint32_t id, std::uint32_t code, const std::string& text) {
    ::luapi::FailedIDStatus f;
    f.set_id(id);
    f.set_code(code);
    f.set_error_message(text);
    return f;
}

// Walks the argument errors of the five subcommands. Each row holds the command line, the expected
// exit code and the expected failure text; malformed input gives 3, and a well-formed request for
// an imported drive or group gives 9.
TEST(DeleteCommands, ArgumentChecksRefuseBeforeAnyCall) {
    Fixture f;
    // Several rows sit on a boundary. Group 5 is one past the highest drive group id, and PD 34
    // one past the highest drive id. For vd, "8" does not fit a signed four-bit number (-8..7) and
    // fails in the parser, while "4" parses and is then refused as the imported group. The range
    // 0-4294967295 ends at the largest 32-bit id and must be refused for its bounds.
    const std::vector<testing::Refusal> cases = {
        {{"delete", "dg"}, 3, "Delete drive group failed: Requires at least 1 argument(s)"},
        {{"d", "dg", "5"},
         3,
         "Delete drive group failed: Specified DG ID incorrect: Out of range: Min=0, Max=4, "
         "Input=5"},
        {{"d", "dg", "0-4294967295"},
         3,
         "Delete drive group failed: Specified DG ID incorrect: Invalid ID range: Min=0, Max=4, "
         "Input=0-4294967295"},
        {{"d", "vd", "0"}, 3, "Delete virtual drive failed: Requires at least 2 argument(s)"},
        {{"d", "vd", "8", "0"},
         3,
         "Delete virtual drive failed: Specified DG ID incorrect format: strconv.ParseInt: parsing "
         "\"8\": value out of range"},
        {{"d", "vd", "4", "0"},
         9,
         "Delete virtual drive failed: Cannot delete imported VD(s). Please delete the DG "
         "directly."},
        {{"d", "vd", "0", "1-2-3"},
         3,
         "Delete virtual drive failed: Specified VD ID in incorrect format: 1-2-3"},
        {{"d", "pd"}, 3, "Delete physical drive failed: Requires at least 1 argument(s)"},
        {{"d", "pd", "34"},
         3,
         "Delete physical drive failed: Specified PD ID in incorrect format: Out of range: Min=0, "
         "Max=33, Input=34"},
        {{"d", "pd", "0", "32,33"},
         9,
         "Delete physical drive failed: Cannot delete imported bootable PD: 32,33, please delete "
         "the "
         "DG directly."},
        {{"d", "conf"}, 3, "Delete config failed: Requires at least 1 argument(s)"},
        {{"d", "conf", "led", "extra"}, 3, "Delete config failed: Requires exactly 1 argument(s)"},
        {{"d", "conf", "sed"}, 3, "Delete config failed: Requires exactly 2 argument(s)"},
        {{"d", "conf", "sed", "eui.1"}, 3, "Delete config failed: Invalid GUID: eui.1"},
        {{"d", "conf", "ssd"}, 3, "Delete config failed: Config not found: ssd"},
        {{"d", "ev"}, 3, "Delete event failed: Requires at least 1 argument(s)"},
        {{"d", "ev", "-e", "-2"},
         3,
         "Delete event failed: Argument 'max_entries' cannot be negative"},
        {{"d", "ev", "-d", "2022/05"}, 3, "Delete event failed: Failed to parse date: 2022/05"},
        {{"d", "ev", "-d", "2022/x/01"}, 3, "Delete event failed: Failed to parse date: 2022/x/01"},
    };
    testing::expect_refusals(f, cases);
    // An empty call log shows that the refusals happen on the client side, before a request is
    // sent.
    EXPECT_THAT(f.service.call_names(), IsEmpty());
}

TEST(DeleteCommands, DriveGroupsPartlyFailedListSuccessesFirst) {
    Fixture f;
    ::luapi::DriveGroupDeleteReply reply;
    *reply.add_failed_dgs() = failed(1, 9, "DG1 still has VDs & data");
    // The reply stays set for the next runs too, so group 1 is reported as failed in both the text
    // run and the JSON run.
    f.service.set_reply("DriveGroupDelete", reply);
    // "0-2" expands to 0, 1, 2. Taking out the failed id 1 leaves 0 and 2, which are printed
    // before the failure although 1 lies between them.
    auto r = f.run({"delete", "drive_group", "0-2"});
    EXPECT_EQ(r.code, 1001);
    EXPECT_EQ(r.err,
              "Delete drive group failed: Failed to delete some DGs.\n"
              "Delete drive group DG0 successfully.\n"
              "Delete drive group DG2 successfully.\n"
              "Delete drive group DG1 failed: DG1 still has VDs & data\n");
    r = f.run({"del", "dg", "2", "0-1", "--format", "json"});
    EXPECT_EQ(r.code, 1001);
    EXPECT_EQ(r.out,
              "{\n    \"ErrorCode\": 1001,\n    \"ErrorMessage\": \"Failed to delete some DGs.\",\n"
              "    \"Result\": {\n        \"SuccessfulDgIds\": [\n            2,\n            0\n"
              "        ],\n        \"FailedDgIds\": [\n            {\n                \"Id\": 1,\n"
              "                \"ErrorCode\": 9,\n"
              "                \"ErrorMessage\": \"DG1 still has VDs \\u0026 data\"\n"
              "            }\n        ]\n    }\n}\n");
    // Requests are compared in the order of the runs, so sent[0] belongs to the text run and
    // sent[1] to the JSON run.
    auto sent = f.service.requests<::luapi::DriveGroupDeleteRequest>("DriveGroupDelete");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_THAT(sent[0].dg_ids(), ElementsAre(0, 1, 2));
    EXPECT_THAT(sent[1].dg_ids(), ElementsAre(2, 0, 1));

    // The imported group never reaches the service.
    f.service.clear_log();
    // Group 4 is handled by the client, where it does not exist in this test. The error becomes an
    // entry in the failed list, so the exit code is the partial-failure code 1001 even though
    // nothing succeeded.
    r = f.run({"delete", "dg", "4"});
    EXPECT_EQ(r.code, 1001);
    EXPECT_EQ(r.err,
              "Delete drive group failed: Failed to delete some DGs.\n"
              "Delete drive group DG4 failed: DG4 not found\n");
    EXPECT_THAT(f.service.call_names(), IsEmpty());

    // When the call itself fails there are no results per group: the gRPC code (UNAVAILABLE is 14)
    // becomes the exit code, and its message is the single line printed.
    f.service.set_status("DriveGroupDelete", grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"));
    r = f.run({"delete", "dg", "0"});
    EXPECT_EQ(r.code, 14);
    EXPECT_EQ(r.err, "Delete drive group failed: busy\n");
}

TEST(DeleteCommands, VirtualDrivesAreSortedAndNamedWithTheirGroup) {
    Fixture f;
    ::luapi::VirtualDriveDeleteReply reply;
    *reply.add_failed_vds() = failed(2, 5, "VD2 not found");
    f.service.set_reply("VirtualDriveDelete", reply);
    // The ids expand to 5, 1, 2, 3 and are sorted before sending, so both the request and the
    // success lines run in ascending order whatever order was typed.
    auto r = f.run({"delete", "vd", "0", "5", "1-3", "-f"});
    EXPECT_EQ(r.code, 1001);
    EXPECT_EQ(r.err,
              "Delete virtual drive failed: Failed to delete some VDs.\n"
              "Delete virtual drive DG0/VD1 successfully.\n"
              "Delete virtual drive DG0/VD3 successfully.\n"
              "Delete virtual drive DG0/VD5 successfully.\n"
              "Delete virtual drive DG0/VD2 failed: VD2 not found\n");
    // A reply without failed ids means that each requested id succeeded, which gives exit code 0.
    f.service.set_reply("VirtualDriveDelete", ::luapi::VirtualDriveDeleteReply());
    // The leading "-1" has to be taken as the group id and not as a flag.
    r = f.run({"delete", "vd", "-1", "0"});
    EXPECT_EQ(r.code, 0);
    auto sent = f.service.requests<::luapi::VirtualDriveDeleteRequest>("VirtualDriveDelete");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_THAT(sent[0].vd_ids(), ElementsAre(1, 2, 3, 5));
    EXPECT_TRUE(sent[0].force());
    // A negative group id reaches the service as its unsigned value.
    EXPECT_EQ(sent[1].dg_id(), 4294967295u);
    // Force comes from the flag of each run; the -f of the first run must not carry over to the
    // second.
    EXPECT_FALSE(sent[1].force());
}

TEST(DeleteCommands, PhysicalDrivesAndTheirFailures) {
    Fixture f;
    ::luapi::PhysicalDriveDeleteReply reply;
    *reply.add_failed_pds() = failed(3, 9, "PD3 is used by DG0");
    f.service.set_reply("PhysicalDriveDelete", reply);
    // Unlike virtual drives, physical drives are not sorted: the request keeps the typed order 3,
    // 1. The output still lists PD1 first, because successes come before failures.
    auto r = f.run({"delete", "pd", "3", "1"});
    EXPECT_EQ(r.code, 1001);
    EXPECT_EQ(r.err,
              "Delete physical drive failed: Failed to delete some PDs.\n"
              "Delete physical drive PD1 successfully.\n"
              "Delete physical drive PD3 failed: PD3 is used by DG0\n");
    auto sent = f.service.requests<::luapi::PhysicalDriveDeleteRequest>("PhysicalDriveDelete");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0].pd_ids(), ElementsAre(3, 1));
    // The delete command does not set replace or secure_erase, so both must arrive at their
    // default of false.
    EXPECT_FALSE(sent[0].replace());
    EXPECT_FALSE(sent[0].secure_erase());
}

TEST(DeleteCommands, ConfigLedOneKeyOrAllKeysAfterTheTypedWord) {
    Fixture f;
    // The success line is expected on the error stream, not on standard output.
    auto r = f.run({"delete", "config", "led"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Delete config successfully.\n");
    r = f.run({"delete", "conf", "sed", "nqn.2014-08.org.nvmexpress:a"});
    EXPECT_EQ(r.code, 0);

    // The right letters in lower case: the comparison respects case, so this answer is refused
    // with exit code 3 and no request is sent.
    std::istringstream wrong("digqzpgiaksajlbx\n");
    // The input is passed by pointer, so the local stream has to stay alive while the command
    // reads from it.
    luoutput::set_input(&wrong);
    r = f.run({"delete", "conf", "sed", "all"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out,
              "Do you really want to delete all SED key?\nRepeat DIGQZPGIAKSAJLBX to continue: ");
    EXPECT_THAT(r.err,
                StartsWith("Delete config failed: Input text does not match DIGQZPGIAKSAJLBX\n"));
    // A line ending in CR LF must count as the same answer as one ending in LF.
    std::istringstream right("DIGQZPGIAKSAJLBX\r\n");
    luoutput::set_input(&right);
    // The confirmed request does reach the service, which answers NOT_FOUND; its gRPC code 5
    // becomes the exit code.
    f.service.set_status("ConfigDelete",
                         grpc::Status(grpc::StatusCode::NOT_FOUND, "x not found in SED key map"));
    r = f.run({"delete", "conf", "sed", "all"});
    // Drops the pointer to the local stream before the assertions below, one of which can leave
    // the test early.
    luoutput::set_input(nullptr);
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.err, "Delete config failed: x not found in SED key map\n");

    auto sent = f.service.requests<::luapi::ConfigDeleteRequest>("ConfigDelete");
    // Four runs but three requests: the one with the wrong word stopped at the prompt.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].type(), ::luapi::CT_LED);
    EXPECT_FALSE(sent[0].has_sed_req());
    EXPECT_EQ(sent[1].type(), ::luapi::CT_SED);
    EXPECT_EQ(sent[1].sed_req().guid(), "nqn.2014-08.org.nvmexpress:a");
    // Flags tell one key from all keys: 0 goes with a guid, 1 with the confirmed "all".
    EXPECT_EQ(sent[1].sed_req().flags(), 0u);
    EXPECT_EQ(sent[2].sed_req().flags(), 1u);
}

// Ctrl-C at the typed word, also once the whole word stands on the line unentered, ends the
// command with its failure line and exit 2; nothing is deleted.
TEST(DeleteCommands, CtrlCAtTheConfirmationEndsTheCommandWithItsFailureLine) {
    Fixture f;
    // The second case has the full, correct word on the line without Enter. Ctrl-C must win over
    // it, so the word alone is no confirmation.
    for (const std::string typed : {"", "DIGQZPGIAKSAJLBX"}) {
        const testing::RunResult r = testing::run_with_ctrl_c_at_the_next_prompt(typed, [&] {
            return f.run({"delete", "conf", "sed", "all"});
        });
        EXPECT_EQ(r.code, 2) << typed;
        EXPECT_EQ(
            r.out,
            "Do you really want to delete all SED key?\nRepeat DIGQZPGIAKSAJLBX to continue: ");
        EXPECT_EQ(r.err, "Delete config failed: interrupt\n") << typed;
    }
    // Looks for ConfigDelete alone, so other calls made around the command would not fail this
    // test.
    EXPECT_THAT(f.service.call_names(), Not(::testing::Contains("ConfigDelete")));
}

// Computes the expected time in the time zone of the machine running the test, as the command
// does, so the test does not depend on a fixed zone. tm counts years from 1900 and months from 0,
// and tm_isdst -1 leaves daylight saving to the C library.
std::int64_t local_midnight(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

TEST(DeleteCommands, EventsByDateRollingOverOrByCount) {
    Fixture f;
    EXPECT_EQ(f.run({"delete", "event", "-e", "1000"}).code, 0);
    // February 2022 has 28 days, so day 30 rolls over by two days to March 2.
    EXPECT_EQ(f.run({"delete", "ev", "-d", "2022/02/30"}).code, 0);
    // Month 13 rolls over to January 2023. The extra word is accepted, since the command reads its
    // flags and not its positional arguments; a date and a count may be given together.
    EXPECT_EQ(f.run({"delete", "ev", "-d", "2022/13/01", "-e", "0", "ignored"}).code, 0);
    auto sent = f.service.requests<::luapi::EventDeleteRequest>("EventDelete");
    ASSERT_EQ(sent.size(), 3u);
    // Without a date the epoch stays 0, and without a count the entries stay -1; both fields are
    // checked here as the service receives them.
    EXPECT_EQ(sent[0].epoch(), 0);
    EXPECT_EQ(sent[0].entries(), 1000);
    EXPECT_EQ(sent[1].epoch(), local_midnight(2022, 3, 2));
    EXPECT_EQ(sent[1].entries(), -1);
    EXPECT_EQ(sent[2].epoch(), local_midnight(2023, 1, 1));
    EXPECT_EQ(sent[2].entries(), 0);

    // A value that is not a number fails when the flag is parsed. Only the start of the error text
    // is compared.
    auto r = f.run({"delete", "ev", "-e", "x"});
    EXPECT_EQ(r.code, 3);
    EXPECT_THAT(
        r.err,
        StartsWith("Delete event failed: invalid argument \"x\" for \"-e, --entries\" flag\n"));
}

}  // namespace
}  // namespace lumractl
