/*
 * Runs the version command through run_client against a fake service and compares exit code,
 * standard output and standard error. The status line is expected on standard error and the result
 * on standard output, so the two are checked apart. The first three tests let the service answer
 * the ping and differ in format or in a refused call; the last two set ping_mask to 0, which sends
 * the command to the installed program instead.
 */
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lumrasim/process.h>

#include "testing/client_env.h"
#include "testing/fake_service.h"

namespace lumractl {
namespace {

using testing::ClientEnv;
using testing::FakeService;
using testing::run_client;
using ::testing::StartsWith;

TEST(VersionCommand, RunningServiceGivesThreeLines) {
    ClientEnv env;
    FakeService service;
    auto r = run_client({"version", "--daemon-port", service.port_text()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Lumractl version successfully.\n");
    EXPECT_EQ(r.out,
              "lumractl version:             Vantorix SE 1.2.6-185.ged154bd7.ad89\n"
              "lumra_server version:         Vantorix SE 1.2.6-185\n"
              "lumra kernel driver version:  kmod 3.1\n");
}

// The status line stays on standard error in JSON mode too, so standard output holds the JSON
// document alone.
TEST(VersionCommand, JsonFormatWritesTheResultRecord) {
    ClientEnv env;
    FakeService service;
    auto r = run_client({"version", "--format", "json", "--daemon-port", service.port_text()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Lumractl version successfully.\n");
    EXPECT_EQ(r.out,
              "{\n"
              "    \"ErrorCode\": 0,\n"
              "    \"ErrorMessage\": \"\",\n"
              "    \"Result\": {\n"
              "        \"LumraCtlVersion\": \"Vantorix SE 1.2.6-185.ged154bd7.ad89\",\n"
              "        \"LumraServerVersion\": \"Vantorix SE 1.2.6-185\",\n"
              "        \"LumraKernelDriverVersion\": \"kmod 3.1\"\n"
              "    }\n"
              "}\n");
}

TEST(VersionCommand, ServiceRefusalIsPrintedWithItsCodeAndEscapedInJson) {
    ClientEnv env;
    FakeService service;
    // The first call still succeeds, so this exercises a failure of the second one, after the
    // server version has been received.
    service.state().extended_version_status =
        grpc::Status(grpc::StatusCode::UNAVAILABLE, "driver <gone> & away");
    auto r = run_client({"version", "--format", "json", "--daemon-port", service.port_text()});
    // 14 is the number of gRPC's UNAVAILABLE: the status code of a refused call becomes the exit
    // code.
    EXPECT_EQ(r.code, 14);
    EXPECT_EQ(r.err, "Lumractl version failed: driver <gone> & away\n");
    EXPECT_EQ(r.out,
              "{\n    \"ErrorCode\": 14,\n"
              "    \"ErrorMessage\": \"driver \\u003cgone\\u003e \\u0026 away\",\n"
              "    \"Result\": null\n}\n");
}

TEST(VersionCommand, SilentServiceAndMissingProgramIsAPlainError) {
    ClientEnv env;
    FakeService service;
    service.state().ping_mask = 0;  // answers, but is not the service
    // Without ProgramFiles the program is looked for under "\Vantorix\bin", where it is not.
    ::unsetenv("ProgramFiles");
    auto r = run_client({"version", "--daemon-port", service.port_text()});
    // A plain error, one without a service status code, ends with 2.
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, StartsWith("Lumractl version failed: "));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(service.calls(), 1);  // the ping only
}

TEST(VersionCommand, SilentServiceIsAskedThroughTheInstalledProgram) {
    ClientEnv env;
    FakeService service;
    service.state().ping_mask = 0;
    // Emptied first, so that the one entry expected below can only come from this run.
    lumra::sim::process::clear_command_log();
    // The simulated "C:\Program Files\Vantorix\bin" holds the programs of this build.
    auto r = run_client({"version", "--daemon-port", service.port_text()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "Lumractl version successfully.\n");
    // The program's line end stays in the text, so a blank line follows; both programs carry
    // the same version text.
    EXPECT_EQ(r.out,
              "lumractl version:             Vantorix SE 1.2.6-185.ged154bd7.ad89\n"
              "lumra_server version:         1.2.6-185.ged154bd7.ad89\n\n"
              "lumra kernel driver version:  \n");
    auto log = lumra::sim::process::command_log();
    // ASSERT ends the test here when the log is empty; with EXPECT the next line would read past
    // its end.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["line"], "\"C:\\Program Files\\Vantorix\\bin\\lumra_server.exe\" -v");

    // A program that ends with an error code is a plain error with its exit status.
    ::setenv("LUMRA_SIM_PROGRAMS", R"({"lumra_server": "/bin/false"})", 1);
    r = run_client({"version", "--daemon-port", service.port_text()});
    ::unsetenv("LUMRA_SIM_PROGRAMS");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "Lumractl version failed: exit status 1\n");
}

}  // namespace
}  // namespace lumractl
