// The frame of lumractl through its in-process entry: first-argument check, groups, hooks,
// flag errors, the service check and the exit codes, against a fake service on loopback.
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/lumractl/root.h"
#include "internal/luapi/listing.h"
#include "internal/lulog/lulog.h"
#include "internal/luoutput/command_result.h"
#include "internal/luoutput/streams.h"
#include "testing/client_env.h"
#include "testing/fake_service.h"

namespace lumractl {
namespace {

using testing::ClientEnv;
using testing::FakeService;
using ::testing::HasSubstr;
using testing::log_lines;
using testing::run_client;
using testing::run_client_tree;
using ::testing::StartsWith;

// The real tree with the hooks of "delete event" (flags --date and --entries) replaced by a
// probe that records what it was given; its argument check refuses "bad".
struct EventProbe {
    // Stays false when a flag error, the service check or the argument check stops the command
    // first.
    bool ran = false;
    std::int32_t entries = 0;
    cli::Args args;
};

// The tree keeps the probe pointer in its run hook, so the probe must outlive the tree. Only
// pre_run and run are replaced; flags and persistent hooks remain those of the real command, which
// is why these tests still see the service check.
std::unique_ptr<cli::Command> tree_with_event_probe(EventProbe* probe) {
    auto root = NewRootCommand();
    cli::Command* event = root->find_child("delete")->find_child("event");
    // Returns a syntax error for "bad", so a test can tell by the exit code whether this check or
    // the service check came first.
    event->pre_run = [](cli::Command& cmd, const cli::Args& args) -> Error {
        if (!args.empty() && args[0] == "bad")
            return luoutput::PrintSyntaxError(cmd, "bad argument");
        return {};
    };
    event->run = [probe](cli::Command& cmd, const cli::Args& args) -> Error {
        probe->ran = true;
        // Read through the command's flag set, which proves that the parser stored the value where
        // a real command would look for it.
        probe->entries = cmd.flags().find("entries")->int_value();
        probe->args = args;
        luoutput::OutputCommandResult(cmd, {});
        return {};
    };
    return root;
}

// The root has a run function, so its persistent pre-run hook writes the log line before the help
// is printed. The pattern must match the entire line, so nothing may follow the program name when
// no argument was given.
TEST(ClientFrame, NoArgumentsLogsTheCommandLineAndPrintsRootHelp) {
    ClientEnv env;
    auto r = run_client({});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, StartsWith("Welcome to Vantorix Management Tool\n"));
    EXPECT_THAT(r.out, HasSubstr("Available Commands:"));
    // The blanks on both sides keep the check from matching "test" inside another word.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(" test ")));  // hidden
    auto lines = log_lines(env);
    ASSERT_EQ(lines.size(), 1u);
    std::regex shape(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] lumractl\[(\d+)\] lumractl)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
    // The number in brackets is the id of this very process, since the client runs in-process.
    EXPECT_EQ(std::stoul(m[1]), static_cast<unsigned long>(::getpid()));
}

// All these cases stop in CheckFirstArg, before any hook could log. They cover an unknown word, a
// flag placed before a valid command, the help forms that are not commands here, and a name that
// differs only in case.
TEST(ClientFrame, RefusedFirstArgumentIsReportedAndNotLogged) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"foo"},
                                                 {"--format", "json", "version"},
                                                 {"help"},
                                                 {"-h"},
                                                 {"--help"},
                                                 {"Version"}}) {
        SCOPED_TRACE(args[0]);
        // A new environment for each case keeps the empty-log check independent of the cases
        // before it.
        ClientEnv env;
        auto r = run_client(args);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "Unknown command " + args[0] + "\n");
        EXPECT_THAT(r.err, StartsWith("Usage:\n  lumractl [flags]\n  lumractl [command]\n"));
        EXPECT_TRUE(log_lines(env).empty());
    }
}

// "create" has no run function, so execute prints its help before it reaches the hooks: nothing is
// logged and the service gets no call. The aliases must all show the full name in the usage line,
// because the path is built from names and not from the typed word.
TEST(ClientFrame, GroupAloneShowsItsHelpWithoutServiceCheck) {
    ClientEnv env;
    FakeService service;
    for (const char* word : {"create", "c", "cre", "crt"}) {
        // The port points to the fake service so that an unwanted call would be counted rather
        // than go elsewhere.
        auto r = run_client({word, "--daemon-port", service.port_text()});
        EXPECT_EQ(r.code, 0) << word;
        EXPECT_THAT(r.out,
                    StartsWith("Create a RAID component.\n\nUsage:\n  lumractl create [command]"));
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(service.calls(), 0);
    EXPECT_TRUE(log_lines(env).empty());
}

// "foo" matches no child and remains as a positional argument of the group, which execute turns
// into code 3. The usage printed is that of "create", the deepest command found, not that of the
// root.
TEST(ClientFrame, GroupWithUnknownWordIsASyntaxError) {
    ClientEnv env;
    FakeService service;
    auto r = run_client({"create", "foo", "--daemon-port", service.port_text()});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "Unknown command foo\n");
    EXPECT_THAT(r.err, StartsWith("Usage:\n  lumractl create [command]"));
    EXPECT_EQ(service.calls(), 0);
}

// 0 and 65536 are the nearest values outside the range 1 to 65535, and -1 covers the sign. "-1" is
// accepted as the flag's value because a flag that needs one takes the next word whatever it looks
// like.
TEST(ClientFrame, InvalidDaemonPortEndsWithCodeOneBeforeAnyDial) {
    for (const char* port : {"0", "-1", "65536"}) {
        SCOPED_TRACE(port);
        ClientEnv env;
        auto r = run_client({"version", "--daemon-port", port});
        EXPECT_EQ(r.code, 1);
        // No usage text follows, since the thrown ExitNow bypasses the syntax-error branch of
        // Execute.
        EXPECT_EQ(r.err, "Lumractl version failed: Invalid LUMRA daemon port\n");
        EXPECT_EQ(r.out, "");
        // The command line is logged before the port is examined.
        EXPECT_EQ(log_lines(env).size(), 1u);
    }
}

struct FlagErrorCase {
    // The first two words must be the command path, because the test inserts the port flag right
    // after them.
    std::vector<std::string> args;
    // The expected message without the "Delete event failed: " prefix; it also labels the case in
    // failure output.
    std::string text;
};

// Covers each way the parser can refuse a flag, in long and short form. 99999999999 is well-formed
// but exceeds the 32-bit maximum of 2147483647, so it must fail like a word that is no number.
TEST(ClientFrame, FlagErrorsPrintTheStatusLineAndUsageAndExitThree) {
    const FlagErrorCase cases[] = {
        // The command's own number flag: the text up to the first colon.
        {{"delete", "event", "-e", "x"}, "invalid argument \"x\" for \"-e, --entries\" flag"},
        {{"d", "ev", "--entries=99999999999"},
         "invalid argument \"99999999999\" for \"-e, --entries\" flag"},
        // An inherited flag keeps the parser's whole text.
        {{"delete", "event", "--daemon-port", "x"},
         "invalid argument \"x\" for \"--daemon-port\" flag: strconv.ParseInt: parsing \"x\": "
         "invalid syntax"},
        {{"delete", "event", "--verbosity=maybe"},
         "invalid argument \"maybe\" for \"--verbosity\" flag: strconv.ParseBool: parsing "
         "\"maybe\": invalid syntax"},
        {{"delete", "event", "--foo"}, "unknown flag: --foo"},
        {{"delete", "event", "-x"}, "unknown shorthand flag: 'x' in -x"},
        {{"delete", "event", "-e"}, "flag needs an argument: 'e' in -e"},
        {{"delete", "event", "--entries"}, "flag needs an argument: --entries"},
        {{"delete", "event", "---e"}, "bad flag syntax: ---e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ClientEnv env;
        FakeService service;
        EventProbe probe;
        auto args = c.args;
        // Inserted after the two command words and before the faulty flag. The valid port is thus
        // parsed first, and the zero call count shows that parsing fails before the service check,
        // not that the fake was out of reach.
        args.insert(args.begin() + 2, {"--daemon-port", service.port_text()});
        auto r = run_client_tree(tree_with_event_probe(&probe), args);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "");
        // With the default format the message goes to the error stream only, which leaves the
        // output stream empty for scripts.
        EXPECT_THAT(r.err, StartsWith("Delete event failed: " + c.text +
                                      "\nUsage:\n  lumractl delete event [flags]\n"));
        EXPECT_FALSE(probe.ran);
        EXPECT_EQ(service.calls(), 0);
        EXPECT_TRUE(log_lines(env).empty());
    }
}

// The two codes differ on purpose in FlagParseError: the JSON object is made from a plain error
// and shows 2, while the returned status ends the process with 3. The format applies because
// --format stands before the faulty flag and is already stored when parsing stops.
TEST(ClientFrame, FlagErrorWithJsonFormatCarriesCodeTwo) {
    ClientEnv env;
    EventProbe probe;
    auto r = run_client_tree(tree_with_event_probe(&probe),
                             {"delete", "event", "--format", "json", "-e", "x"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out,
              "{\n    \"ErrorCode\": 2,\n    \"ErrorMessage\": \"invalid argument \\\"x\\\" for "
              "\\\"-e, --entries\\\" flag\",\n    \"Result\": null\n}\n");
}

// "-e=0x1F" stands between the command words and is skipped in the search for "ev", yet still
// belongs to the final command. "-1" reads as a negative number and "--entries" follows the "--",
// so both arrive as arguments.
TEST(ClientFrame, CommandRunsAfterServiceCheckWithFlagsAnywhere) {
    ClientEnv env;
    FakeService service;
    EventProbe probe;
    auto r = run_client_tree(
        tree_with_event_probe(&probe),
        {"d", "-e=0x1F", "ev", "-1", "--daemon-port=" + service.port_text(), "--", "--entries"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "Delete event successfully.\n");
    EXPECT_TRUE(probe.ran);
    // Hexadecimal input is accepted: 0x1F is 1 * 16 + 15 = 31.
    EXPECT_EQ(probe.entries, 31);
    EXPECT_EQ(probe.args, (cli::Args{"-1", "--entries"}));
    EXPECT_EQ(service.ping_calls(), 1);
    auto lines = log_lines(env);
    ASSERT_EQ(lines.size(), 1u);
    // The log shows the words as typed, with the aliases "d" and "ev" and the bare "--" kept.
    EXPECT_THAT(lines[0], ::testing::EndsWith(" lumractl d -e=0x1F ev -1 --daemon-port=" +
                                              service.port_text() + " -- --entries"));
}

// "bad" alone would give code 3 from the probe's pre_run. Code 9 therefore shows that the service
// check comes first. The JSON object goes to the output stream and the status line still goes to
// the error stream.
TEST(ClientFrame, ServiceDownWinsOverAMalformedArgument) {
    ClientEnv env;
    EventProbe probe;
    testing::ClosedPort no_service;
    auto r = run_client_tree(tree_with_event_probe(&probe),
                             {"delete", "event", "bad", "--format", "json", "--daemon-port",
                              no_service.port_text()});
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.err, "Delete event failed: LUMRA service is not running\n");
    EXPECT_EQ(r.out,
              "{\n    \"ErrorCode\": 9,\n    \"ErrorMessage\": \"LUMRA service is not running\",\n"
              "    \"Result\": null\n}\n");
    EXPECT_FALSE(probe.ran);
}

// The counterpart with a running service: the single ping succeeds, and the same argument now
// reaches pre_run and is refused with code 3 and the usage.
TEST(ClientFrame, ArgumentCheckRunsAfterTheServiceCheck) {
    ClientEnv env;
    FakeService service;
    EventProbe probe;
    auto r = run_client_tree(tree_with_event_probe(&probe),
                             {"delete", "event", "bad", "--daemon-port", service.port_text()});
    EXPECT_EQ(r.code, 3);
    EXPECT_THAT(r.err, StartsWith("Delete event failed: bad argument\nUsage:\n"));
    EXPECT_EQ(service.ping_calls(), 1);
    EXPECT_FALSE(probe.ran);
}

// A reply alone is not enough. With either of these masks the client reports the same text and
// code as when nothing listens on the port.
TEST(ClientFrame, PeerWithAnotherMaskIsNotTheService) {
    ClientEnv env;
    FakeService service;
    for (std::uint32_t mask : {0u, 0xFFFFFFFFu}) {
        // The running fake picks up the new mask, so one service can serve both rounds.
        service.state().ping_mask = mask;
        auto r = run_client({"test", "--daemon-port", service.port_text()});
        EXPECT_EQ(r.code, 9);
        EXPECT_EQ(r.err, "Lumractl test failed: LUMRA service is not running\n");
    }
}

// Format names are case-sensitive. Code 9 is also what a missing service gives, so only the text
// tells the two apart.
TEST(ClientFrame, UnsupportedFormatIsRefusedAfterTheLivenessCheck) {
    ClientEnv env;
    FakeService service;
    auto r = run_client({"test", "--format", "JSON", "--daemon-port", service.port_text()});
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.err, "Lumractl test failed: output format 'JSON' not supported\n");
    EXPECT_EQ(service.ping_calls(), 1);
    // One call in total, the ping itself, so the command's own request was never sent.
    EXPECT_EQ(service.calls(), 1);
}

// The four numbers are all different, so swapped counters would show. The output lists both totals
// before both inflight values, and the values line up in one column.
TEST(ClientFrame, HiddenTestCommandPrintsCountersOrTheServiceError) {
    ClientEnv env;
    FakeService service;
    service.state().test_reply.set_total_gpu_request(10);
    service.state().test_reply.set_inflight_gpu_request(2);
    service.state().test_reply.set_total_cpu_request(30);
    service.state().test_reply.set_inflight_cpu_request(4);
    auto r = run_client({"test", "--daemon-port", service.port_text()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Lumractl test successfully.\n");
    EXPECT_EQ(r.out,
              "total gpu request:            10\n"
              "total cpu request:            30\n"
              "inflight gpu request:         2\n"
              "inflight cpu request:         4\n");

    // From here on the ping still succeeds but the test request itself fails.
    service.state().test_status =
        grpc::Status(grpc::StatusCode::INTERNAL, "Failed to get test info");
    r = run_client({"test", "--daemon-port", service.port_text()});
    // The gRPC status code becomes the exit code: INTERNAL is 13.
    EXPECT_EQ(r.code, 13);
    EXPECT_EQ(r.err, "Lumractl test failed: Failed to get test info\n");
    EXPECT_EQ(r.out, "");
}

// execute looks at the help flag after parsing and before the hooks, so neither a log line nor a
// running service is needed.
TEST(ClientFrame, HelpFlagPrintsHelpWithoutHooks) {
    ClientEnv env;
    auto r = run_client({"version", "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out,
                StartsWith("Display the version information of the Vantorix\u2122\n\nUsage:\n"
                           "  lumractl version [flags]\n"));
    EXPECT_TRUE(log_lines(env).empty());
}

// Each invocation opens and frees the log by itself, so later ones must append to the file. The
// second one is refused for its port with code 1 and is logged all the same.
TEST(ClientLog, OneLinePerInvocationAndTheFolderWithoutProgramFiles) {
    ClientEnv env;
    run_client({"completion", "bash"});
    run_client({"version", "--daemon-port", "0", "a b"});
    auto lines = log_lines(env);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("] lumractl completion bash"));
    // An argument with blanks is written as it stands.
    EXPECT_THAT(lines[1], ::testing::EndsWith("] lumractl version --daemon-port 0 a b"));

    ::unsetenv("ProgramFiles");
    // Without the variable the path starts at the root of the current drive instead of failing.
    EXPECT_EQ(api::LumraServerBin(), "\\Vantorix\\bin\\lumra_server.exe");
    run_client({"completion", "zsh"});
    std::ifstream in(env.host_path("\\Vantorix\\logs\\lumractl.log"));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_THAT(line, ::testing::EndsWith("] lumractl completion zsh"));
    // The first folder's log still holds its two lines, so the third invocation wrote only to the
    // new place.
    EXPECT_EQ(log_lines(env).size(), 2u);
}

}  // namespace
}  // namespace lumractl

namespace lumractl {
namespace {

// Calls the logger directly, without a command. The warning passes both thresholds, the first
// debug line passes neither, and after the file threshold is lowered the second debug line reaches
// the file alone.
TEST(ClientLog, CombinedLoggerWritesBothSinksAtTheirOwnThresholds) {
    ClientEnv env;
    std::ostringstream out, err;
    luoutput::set_streams(&out, &err);
    lulog::New();
    lulog::combined_log(lulog::Level::kWarn, "disk gone");
    lulog::combined_log(lulog::Level::kDebug, "not shown");
    lulog::set_file_level(lulog::Level::kDebug);
    lulog::combined_log(lulog::Level::kDebug, "file only");
    lulog::Free();
    // Detaches the local streams before they are destroyed, so that later output does not go
    // through dangling pointers.
    luoutput::set_streams(nullptr, nullptr);
    // The console line has a coloured level and no time or process id, whereas the file lines
    // carry both.
    EXPECT_EQ(err.str(), "\x1b[33m[WARN]\x1b[0m disk gone\n");
    auto lines = log_lines(env);
    ASSERT_EQ(lines.size(), 2u);
    std::string name = "lumractl[" + std::to_string(::getpid()) + "]";
    EXPECT_THAT(lines[0], ::testing::EndsWith("] [WARN] " + name + " disk gone"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("] [DEBUG] " + name + " file only"));
}

}  // namespace
}  // namespace lumractl
