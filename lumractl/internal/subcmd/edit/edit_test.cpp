// The edit commands against a fake service on loopback, and the SED key file.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/luoutput/streams.h"
#include "internal/subcmd/edit/edit_commands.h"
#include "internal/winsys/winsys.h"
#include "testing/client_env.h"
#include "testing/console_input.h"
#include "testing/fake_service.h"
#include "testing/refusals.h"

namespace lumractl {
namespace {

using testing::ClientEnv;
using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The service starts with drive groups 0, 1 and 2. The hotspare messages below list these ids, so
// a change here changes the expected texts.
struct Fixture : testing::ClientAndService {
    Fixture() { service.state().dg_ids = {0, 1, 2}; }
    // Puts the text where the command will look for it and returns the path as a user would type
    // it. The command gets the "C:\keys\" form, while the file is created under the host path that
    // native_path gives for it.
    std::string write_file(const std::string& name, const std::string& text) {
        std::string path = "C:\\keys\\" + name;
        std::string host = winsys::native_path(path);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        // Binary mode keeps "\r\n" and "\n" just as the test wrote them. The unnamed stream is
        // closed at the end of this statement, so the text is in the file before a command opens
        // it.
        std::ofstream(host, std::ios::binary) << text;
        return path;
    }
};

// Most refusals of arguments end with code 3, an unknown config with 5 and a bad GUID on the
// command line with 9.
TEST(EditCommands, ArgumentChecksRefuseBeforeAnyChange) {
    Fixture f;
    // The two hotspare cases reach the same message by different ways. 5 lies outside the range 0
    // to 3, so it does not expand as an id and is checked as a plain value; 3 expands but is not
    // among the existing groups 0, 1 and 2. The PD range "0-32" fails on its upper end, as 31 is
    // the highest id.
    const std::vector<testing::Refusal> cases = {
        {{"edit", "dg", "0", "rebuild_speed"},
         3,
         "Edit drive group failed: Requires exactly 3 argument(s)"},
        {{"e", "dg", "x", "rebuild_speed", "high"},
         3,
         "Edit drive group failed: Specified DG ID incorrect format: strconv.Atoi: parsing \"x\": "
         "invalid syntax"},
        {{"e", "dg", "0", "rebuild_speed", "fast"},
         3,
         "Edit drive group failed: Invalid rebuild_speed value: fast (Expects: [low normal high])"},
        {{"e", "dg", "0", "speed", "high"},
         3,
         "Edit drive group failed: Unknown attribute: speed (Expects: [locating marker "
         "rebuild_speed "
         "rescue_mode])"},
        {{"e", "pd", "0", "marker"},
         3,
         "Edit physical drive failed: Requires at least 3 argument(s)"},
        {{"e", "pd", "0-32", "marker", "bad"},
         3,
         "Edit physical drive failed: Specified PD ID incorrect format: Invalid ID range: Min=0, "
         "Max=31, Input=0-32"},
        {{"e", "pd", "0", "marker", "broken"},
         3,
         "Edit physical drive failed: Invalid marker value: broken (Expects: [offline online bad "
         "good])"},
        {{"e", "pd", "0", "hotspare", "5"},
         3,
         "Edit physical drive failed: Invalid hotspare value: 5 (Expects: [none global 0 1 2])"},
        {{"e", "pd", "0", "hotspare", "3"},
         3,
         "Edit physical drive failed: Invalid hotspare value: 3 (Expects: [none global 0 1 2])"},
        {{"e", "conf"}, 3, "Edit config failed: Requires at least 1 argument(s)"},
        {{"e", "conf", "led"}, 5, "Edit config failed: Unknown config:  led"},
        {{"e", "conf", "sed"}, 3, "Edit config failed: Requires at least 2 argument(s)"},
        {{"e", "conf", "sed", "nqn.x", "file"},
         3,
         "Edit config failed: Requires exactly 2 argument(s)"},
        {{"e", "conf", "sed", "file"}, 3, "Edit config failed: Requires exactly 3 argument(s)"},
        {{"e", "conf", "sed", "eui.1"}, 9, "Edit config failed: Invalid GUID: eui.1"},
        {{"e", "conf", "sed", ""}, 9, "Edit config failed: Invalid GUID: "},
    };
    testing::expect_refusals(f, cases);
    // The names are collected after all cases have run, so one look covers them all. Only the edit
    // calls are ruled out, because a check may still have to look up which drive groups exist.
    auto names = f.service.call_names();
    EXPECT_THAT(names, Not(::testing::Contains("PhysicalDriveEdit")));
    EXPECT_THAT(names, Not(::testing::Contains("DriveGroupEdit")));
    EXPECT_THAT(names, Not(::testing::Contains("ConfigEdit")));
}

TEST(EditCommands, DriveGroupSettingIsSentAsTyped) {
    Fixture f;
    auto r = f.run({"edit", "drive_group", "1", "rebuild_speed", "high"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Edit drive group successfully.\n");
    // From here on the edit call is refused. The exit code 5 expected below is the number of
    // gRPC's NOT_FOUND, and the service's own text becomes the end of the failure line.
    f.service.set_status("DriveGroupEdit",
                         grpc::Status(grpc::StatusCode::NOT_FOUND, "DG3 not found"));
    r = f.run({"edit", "dg", "3", "locating", "start"});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.err, "Edit drive group failed: DG3 not found\n");
    // The refused call is recorded too, which makes two requests; the fields are compared for the
    // first one.
    auto sent = f.service.requests<::luapi::DriveGroupEditRequest>("DriveGroupEdit");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].dg_id(), 1);
    EXPECT_EQ(sent[0].attr(), "rebuild_speed");
    EXPECT_EQ(sent[0].val(), "high");
}

TEST(EditCommands, PhysicalDrivesOneCallEachAndAPartialFailure) {
    Fixture f;
    // The statuses are used up one per call in the order of the drives, so PD1 meets the failure
    // and PD0 and PD2 do not.
    f.service.set_statuses(
        "PhysicalDriveEdit",
        {grpc::Status::OK, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "PD1 is rebuilding"),
         grpc::Status::OK});
    auto r = f.run({"edit", "pd", "0-2", "marker", "offline"});
    // The failure of PD1 does not keep PD2 from being edited. A partial failure has its own code
    // 1001, and its lines come as summary, successes, then failures, not in the order of the ids.
    EXPECT_EQ(r.code, 1001);
    EXPECT_EQ(r.err,
              "Edit physical drive failed: Failed to edit some PDs.\n"
              "Edit physical drive PD0 successfully.\n"
              "Edit physical drive PD2 successfully.\n"
              "Edit physical drive PD1 failed: PD1 is rebuilding\n");
    // The words after hotspare form one list: "0-1", "2" and "1" expand to 0, 1 and 2 with the
    // second 1 dropped. PD4 therefore gets a single call with the value "0,1,2", not one call per
    // group.
    r = f.run({"edit", "pd", "4", "hotspare", "0-1", "2", "1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Edit physical drive successfully.\nEdit physical drive PD4 successfully.\n");
    r = f.run({"edit", "pd", "5", "hotspare", "global", "--format", "json"});
    EXPECT_EQ(r.code, 0);
    // With JSON the result goes to the output stream instead of the error stream, and the list of
    // failed ids is present even when it is empty.
    EXPECT_EQ(r.out,
              "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n"
              "        \"SuccessfulPdIds\": [\n            5\n        ],\n"
              "        \"FailedPdIds\": []\n    }\n}\n");
    // Three calls for 0-2 and one each for PD4 and PD5 make five, recorded in the order in which
    // they were sent.
    auto sent = f.service.requests<::luapi::PhysicalDriveEditRequest>("PhysicalDriveEdit");
    ASSERT_EQ(sent.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].pd_id(), i);
        EXPECT_EQ(sent[i].attr(), "marker");
        EXPECT_EQ(sent[i].val(), "offline");
    }
    EXPECT_EQ(sent[3].val(), "0,1,2");
    EXPECT_EQ(sent[4].val(), "global");
}

TEST(EditCommands, SedKeyTypedOrReadFromAFile) {
    Fixture f;
    // The "\r\n" must not become part of the key, while the blank inside "secret key" must stay.
    std::istringstream typed("secret key\r\n");
    luoutput::set_input(&typed);
    auto r = f.run({"edit", "config", "sed", "nqn.2014-08.org.nvmexpress:a"});
    // The input is set through a plain pointer to the local stream, so it is taken back as soon as
    // the prompt has been answered.
    luoutput::set_input(nullptr);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Enter Key: ");
    EXPECT_EQ(r.err, "Edit config successfully.\n");

    // One file holds the edge cases together: blanks around a name and a key, both kinds of line
    // end, an empty line, a line of blanks, a key that is empty and a name that comes twice.
    std::string path =
        f.write_file("keys.txt", " nqn.a , k 1 \r\n\nnqn.b,\tk\r\nt10.c,\nnqn.a,replaced\n   \n");
    r = f.run({"edit", "conf", "sed", "file", path});
    EXPECT_EQ(r.code, 0);

    // The typed key makes one request and the whole file makes one more, however many lines it
    // has.
    auto sent = f.service.requests<::luapi::ConfigEditRequest>("ConfigEdit");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type(), ::luapi::CT_SED);
    ASSERT_EQ(sent[0].sed_conf().key_map().size(), 1u);
    EXPECT_EQ(sent[0].sed_conf().key_map().at("nqn.2014-08.org.nvmexpress:a").range_key().at(0),
              "secret key");
    // Four lines carry a key but the map has three entries, because the second line for nqn.a
    // replaces the first.
    const auto& map = sent[1].sed_conf().key_map();
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at("nqn.a").range_key().at(0), "replaced");
    EXPECT_EQ(map.at("nqn.b").range_key().at(0), "\tk");  // only blanks are removed
    EXPECT_EQ(map.at("t10.c").range_key().at(0), "");     // an empty key is a key
}

// Ctrl-C at the key prompt, also with a key typed but not entered, ends the command with its
// failure line and exit 2; no key is sent.
TEST(EditCommands, CtrlCAtTheKeyPromptEndsTheCommandWithItsFailureLine) {
    Fixture f;
    for (const std::string typed : {"", "secret"}) {
        const testing::RunResult r = testing::run_with_ctrl_c_at_the_next_prompt(typed, [&] {
            // Both rounds share the fixture and its call log, so the check after the loop covers
            // the two of them.
            return f.run({"edit", "config", "sed", "nqn.2014-08.org.nvmexpress:a"});
        });
        EXPECT_EQ(r.code, 2) << typed;
        EXPECT_EQ(r.out, "Enter Key: ");
        EXPECT_EQ(r.err, "Edit config failed: interrupt\n") << typed;
    }
    EXPECT_THAT(f.service.call_names(), Not(::testing::Contains("ConfigEdit")));
}

TEST(EditCommands, AKeyIsReadFromTheConsoleOnly) {
    // This test sets no input of its own, so the command meets the real standard input. On a
    // terminal it would wait for somebody to type a key, hence the skip.
    if (::isatty(0)) GTEST_SKIP() << "standard input is a terminal";
    Fixture f;
    auto r = f.run({"edit", "config", "sed", "nqn.2014-08.org.nvmexpress:a"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "Enter Key: ");
    // The usage text follows the failure line, so only the start is compared.
    EXPECT_THAT(r.err, StartsWith("Edit config failed: Failed to read key\nUsage:\n"));
    EXPECT_THAT(f.service.call_names(), Not(::testing::Contains("ConfigEdit")));
}

TEST(EditCommands, ABadKeyFileSendsNothingAndNeverEchoesAKey) {
    Fixture f;
    // The first line is good and the second has one comma too many. The file is refused as a
    // whole, so the key of nqn.a is not sent either.
    std::string two_commas = f.write_file("bad.txt", "nqn.a,k1\nnqn.b,top,secret\n");
    auto r = f.run({"edit", "conf", "sed", "file", two_commas});
    EXPECT_EQ(r.code, 3);
    // The message leads to the faulty line by path and number, and the path stands in it a second
    // time at the end. The content of the line is left out because it may hold a key.
    EXPECT_THAT(r.err, StartsWith("Edit config failed: Invalid format in file " + two_commas +
                                  ", line 2: " + two_commas + "\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("secret")));
    std::string guid = f.write_file("guid.txt", "nqn.a,k1\neui.b,k2\n");
    r = f.run({"edit", "conf", "sed", "file", guid});
    // A bad GUID from a file ends with 3, unlike the 9 for one given on the command line.
    EXPECT_EQ(r.code, 3);
    EXPECT_THAT(r.err, StartsWith("Edit config failed: Invalid GUID: eui.b: " + guid + "\n"));
    r = f.run({"edit", "conf", "sed", "file", "C:\\keys\\missing.txt"});
    EXPECT_EQ(r.code, 3);
    // The path appears as it was typed, not as the host path. The system's reason after it is not
    // compared.
    EXPECT_THAT(r.err, StartsWith("Edit config failed: open C:\\keys\\missing.txt: "));
    EXPECT_THAT(f.service.call_names(), Not(::testing::Contains("ConfigEdit")));
}

}  // namespace
}  // namespace lumractl
