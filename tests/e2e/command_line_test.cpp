// The command words of lumra_server, run as a process on a fresh simulated host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lumrasim/scm.h>
#include <lumrasim/testing.h>

#include <regex>
#include <string>

#include "e2e_support.h"

namespace lumra::e2e {
namespace {

using ::testing::HasSubstr;

// Both spellings run on one host, so their traces accumulate in the same logs, which is why the
// counts below are 2 rather than 1.
TEST(CommandLineTest, VersionPrintsOneLineOnTheInheritedOutputAndMarksTheLogs) {
    FreshHost host;
    Result first = run(LUMRA_SERVER_BINARY, {"-v"});
    Result second = run(LUMRA_SERVER_BINARY, {"-V"});

    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(first.out, second.out);
    // The configuration store reads the numbers back with this pattern.
    const std::regex version(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)\n$)");
    EXPECT_TRUE(std::regex_match(first.out, version)) << first.out;

    // One marker per start in the stdout log, the banner in both logs.
    const std::string out_log = stdout_log();
    const std::regex marker(R"(========\[\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\]========\n)");
    // A default-constructed sregex_iterator is the end position, so the distance is the number of
    // markers found.
    EXPECT_EQ(std::distance(std::sregex_iterator(out_log.begin(), out_log.end(), marker),
                            std::sregex_iterator()),
              2)
        << out_log;
    EXPECT_EQ(count(out_log, "[error] ========LumraServer startup!========"), 2u);
    EXPECT_EQ(count(server_log(), "[lumra_server] [error] ========LumraServer startup!========"),
              2u);
}

TEST(CommandLineTest, InstallRegistersTheQuotedImageAndUninstallRemovesIt) {
    FreshHost host;

    // Uninstalling before any install yields 1060, the Windows code for a service that does not
    // exist. The exit code is still 0, so only the printed text tells the failure apart.
    Result missing = run(LUMRA_SERVER_BINARY, {"uninstall"});
    EXPECT_EQ(missing.exit_code, 0);
    EXPECT_EQ(missing.out, "OpenService failed (1060)\n");

    // INSTALL, install and UnInstall are mixed on purpose: the command words must work in any of
    // these casings.
    Result install = run(LUMRA_SERVER_BINARY, {"INSTALL"});
    EXPECT_EQ(install.exit_code, 0);
    auto service = lumra::sim::scm::service("LumraServer");
    ASSERT_FALSE(service.is_null());
    std::string image;
    // The image path is searched for by value, so the test does not depend on the key it is stored
    // under. With no match, image stays empty and the comparison below fails with the dump.
    for (const auto& [key, value] : service.items()) {
        if (value.is_string() &&
            value.get<std::string>().find("lumra_server.exe") != std::string::npos) {
            image = value.get<std::string>();
        }
    }
    // The quotes belong to the registered value: the path contains a space, and Windows could
    // otherwise take C:\Program as the executable.
    EXPECT_EQ(image, "\"C:\\Program Files\\Vantorix\\bin\\lumra_server.exe\"") << service.dump();

    Result again = run(LUMRA_SERVER_BINARY, {"install"});
    EXPECT_EQ(again.exit_code, 0);

    Result uninstall = run(LUMRA_SERVER_BINARY, {"UnInstall"});
    EXPECT_EQ(uninstall.exit_code, 0);
    EXPECT_EQ(uninstall.out, "Service deleted successfully\n");
    EXPECT_TRUE(lumra::sim::scm::service("LumraServer").is_null());

    std::string log = server_log();
    EXPECT_EQ(count(log, "[info] Service installed successfully"), 1u);
    EXPECT_EQ(count(log, "[error] CreateService failed: 1073"), 1u);
    // These closing lines appear for failed attempts too: two installs (one refused with 1073,
    // already exists) and two uninstalls (one refused with 1060) give 2 each.
    EXPECT_EQ(count(log, "[info] Lumra service installed"), 2u);
    EXPECT_EQ(count(log, "[info] Lumra service uninstalled"), 2u);
}

TEST(CommandLineTest, WithoutServiceControlManagerTheDispatcherFailsWithOneEventLogEntry) {
    FreshHost host;
    Result r = run(LUMRA_SERVER_BINARY, {});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count(server_log(), "[error] StartServiceCtrlDispatcher failed: 1063"), 1u);

    auto entries = lumra::sim::scm::event_log();
    // Fatal on purpose, since entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    EXPECT_EQ(entries[0]["event_id"], 0xC0020001u);
    EXPECT_EQ(entries[0]["source"], "LumraServer");
    EXPECT_EQ(
        entries[0]["strings"],
        nlohmann::json::array({"LumraServer", "StartServiceCtrlDispatcher failed with 1063"}));
}

TEST(CommandLineTest, PortMustBeANumberAClientCanReach) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    // 65536 is one past the largest 16-bit port, and 6000x must be refused whole, not read as
    // 6000.
    const Case cases[] = {
        {{"-p", "abc"}, 1},
        {{"-p", "0"}, 1},
        {{"-p", "65536"}, 1},
        {{"-p", "-5"}, 1},
        {{"-p", "6000x"}, 1},
        {{"debug", "-p", "abc"}, 1},
        // "-p" alone runs the dispatcher on the default port (which fails outside the SCM).
        {{"-p"}, 0},
    };
    for (const auto& c : cases) {
        // A new host per case keeps one run's log lines out of the next one's counts.
        FreshHost host;
        Result r = run(LUMRA_SERVER_BINARY, c.args);
        std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << shown;
        if (c.exit_code != 0) {
            EXPECT_THAT(r.err, HasSubstr("Invalid port")) << shown;
            // A bad port must end the run before the dispatcher is tried.
            EXPECT_EQ(count(server_log(), "StartServiceCtrlDispatcher"), 0u) << shown;
        }
    }
}

}  // namespace
}  // namespace lumra::e2e
