// replace physical_drive against a fake service on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/client_env.h"
#include "testing/fake_service.h"

namespace lumractl {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the replace command through the client against a fake service, first with arguments that
// must be refused and then with two that reach the service. It checks exit codes, error text and
// the requests the service recorded. The refusals come first so that the empty call list proves
// they were stopped on the client.
TEST(ReplaceCommand, ChecksThenOneCallWithTheServiceOutcome) {
    testing::ClientEnv env;
    testing::FakeService service;
    // Takes the arguments by value, so adding the port leaves the case table unchanged.
    auto run = [&](std::vector<std::string> args) {
        args.push_back("--daemon-port");
        args.push_back(service.port_text());
        return testing::run_client(args);
    };
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } refused[] = {
        {{"replace", "pd", "0"}, "Replace physical drive failed: Requires exactly 2 argument(s)"},
        {{"rep", "pd", "x", "/dev/nvme1"},
         "Replace physical drive failed: Specified incorrect PD ID format: strconv.Atoi: parsing "
         "\"x\": invalid syntax"},
        {{"rep", "pd", "0", "sdb"},
         "Replace physical drive failed: Invalid prefix: sdb (Expects: [/dev/nvme /dev/sd "
         "lumra.blk: t10. naa. nqn. uuid. eui.])"},
    };
    // A refused argument exits with 3 and prints the usage after the message.
    for (const auto& c : refused) {
        auto r = run(c.args);
        EXPECT_EQ(r.code, 3);
        EXPECT_THAT(r.err, StartsWith(c.line + "\nUsage:\n"));
    }
    EXPECT_THAT(service.call_names(), IsEmpty());

    auto r = run({"replace", "physical_drive", "0", "lumra.blk:sdb"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Replace physical drive successfully.\n");
    // Set after the successful run, so only the next call fails.
    service.set_status("PhysicalDriveReplace",
                       grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                    "New device eui.1 capacity is too small"));
    r = run({"replace", "pd", "-3", "eui.1"});
    // A service failure exits with 9 and, unlike a refusal, prints no usage.
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.err, "Replace physical drive failed: New device eui.1 capacity is too small\n");
    auto sent = service.requests<::luapi::PhysicalDriveReplaceRequest>("PhysicalDriveReplace");
    // The failed call is recorded too; the assertion stops the test before the indexing below.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].old_pd_id(), 0);
    EXPECT_EQ(sent[0].new_dev(), "lumra.blk:sdb");
    EXPECT_FALSE(sent[0].blkfwd_discard_zero());
    EXPECT_EQ(sent[1].old_pd_id(), -3);  // no range check on the client
}

}  // namespace
}  // namespace lumractl
