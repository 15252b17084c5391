// The commands that change the system against a real lumra_server on a loopback port: what the
// service answers a request is what the client reports, code and text, and a command that
// fails its own checks sends nothing.
#include <cstdlib>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "cmd/lumractl/root.h"
#include "e2e_support.h"
#include "internal/luoutput/streams.h"
#include "lumraapi_public_service.grpc.pb.h"
#include "testing/client_env.h"

namespace lumractl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own server process, reached through port_ in two ways: stub_ sends a request
// directly, and run() drives the client with command-line arguments. A comparison sends the
// request through stub_ first and then the same request through the client, so the expected
// outcome comes from the server and is not written into the test. This works only for requests
// that get the same answer the second time.
class ClientAgainstService : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("ProgramFiles", "C:\\Program Files", 1);
        // A fatal failure here keeps the test body from running, so stub_ is never used while it
        // is still null.
        ASSERT_TRUE(lumra::e2e::start_debug_server(LUMRA_SERVER_BINARY, port_, server_, 60s))
            << lumra::e2e::server_log() << server_->err();
        auto channel =
            grpc::CreateChannel("127.0.0.1:" + port_, grpc::InsecureChannelCredentials());
        stub_ = ::luapi::LumraAPIPublic::NewStub(channel);
    }

    // The list is taken by value because the port option is appended to it; the caller's own list
    // stays as it was.
    testing::RunResult run(std::vector<std::string> args) {
        args.push_back("--daemon-port");
        args.push_back(port_);
        return testing::run_client(args);
    }

    // The client's outcome for a request whose direct answer was status (and, for a
    // multi-object call, a reply that names failures or not).
    void expect_reported(const testing::RunResult& r, const grpc::Status& status, bool partial,
                         const std::string& words) {
        if (!status.ok()) {
            // The exit code is the number of the gRPC code: a NOT_FOUND answer, for instance, must
            // end the client with 5.
            EXPECT_EQ(r.code, static_cast<int>(status.error_code()));
            EXPECT_EQ(r.err, words + " failed: " + status.error_message() + "\n");
        } else {
            // A call can succeed as a whole while single objects in it fail; the client must then
            // exit with 1001 instead of 0.
            EXPECT_EQ(r.code, partial ? 1001 : 0) << r.err;
        }
    }

    // Members are destroyed in reverse order, so host_ is still there while the stub and the
    // server process go away.
    lumra::e2e::FreshHost host_;
    std::string port_;
    std::unique_ptr<lumra::e2e::Process> server_;
    std::unique_ptr<::luapi::LumraAPIPublic::Stub> stub_;
};

TEST_F(ClientAgainstService, TheServiceAnswerIsWhatTheClientReports) {
    {
        grpc::ClientContext ctx;
        ::luapi::PhysicalDriveDeleteRequest request;
        request.add_pd_ids(0);
        ::luapi::PhysicalDriveDeleteReply reply;
        grpc::Status status = stub_->PhysicalDriveDelete(&ctx, request, &reply);
        // Of the four replies compared here, this is the one whose list of failed objects is
        // looked at; the others pass false.
        expect_reported(run({"delete", "pd", "0"}), status, reply.failed_pds_size() > 0,
                        "Delete physical drive");
    }
    {
        grpc::ClientContext ctx;
        ::luapi::DriveGroupEditRequest request;
        request.set_dg_id(0);
        request.set_attr("rebuild_speed");
        request.set_val("high");
        ::luapi::DriveGroupEditReply reply;
        grpc::Status status = stub_->DriveGroupEdit(&ctx, request, &reply);
        expect_reported(run({"edit", "dg", "0", "rebuild_speed", "high"}), status, false,
                        "Edit drive group");
    }
    {
        grpc::ClientContext ctx;
        ::luapi::PhysicalDriveReplaceRequest request;
        request.set_old_pd_id(0);
        request.set_new_dev("nqn.2014-08.org.nvmexpress:none");
        ::luapi::PhysicalDriveReplaceReply reply;
        grpc::Status status = stub_->PhysicalDriveReplace(&ctx, request, &reply);
        expect_reported(run({"replace", "pd", "0", "nqn.2014-08.org.nvmexpress:none"}), status,
                        false, "Replace physical drive");
    }
    {
        grpc::ClientContext ctx;
        ::luapi::Void request, reply;
        grpc::Status status = stub_->CCStopCurrentTask(&ctx, request, &reply);
        expect_reported(run({"stop", "cc", "current_task"}), status, false,
                        "Stop consistency check");
    }
}

TEST_F(ClientAgainstService, ACommandThatFailsItsChecksSendsNothing) {
    // Each entry must be refused by the client itself. The date entry, for example, names February
    // 29 of 2021, which is no leap year.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create", "dg", "RAID5", "0", "32"},
          {"delete", "pd", "0", "33"},
          {"delete", "vd", "4", "0"},
          {"edit", "pd", "0", "marker", "broken"},
          {"set", "cc", "schedule_mode", "daily", "2021/02/29", "1"},
          {"create", "vd", "0", "0"}}) {
        auto r = run(args);
        EXPECT_NE(r.code, 0);
    }
    // The log is read once, after the last command, so a call sent by any of them would show up by
    // its name.
    std::string log = lumra::e2e::server_log();
    for (const char* call :
         {"DriveGroupCreate", "PhysicalDriveDelete", "VirtualDriveDelete", "PhysicalDriveEdit",
          "CCSetScheduleMode", "ExtendedVirtualDriveCreate", "VirtualDriveCreate"}) {
        EXPECT_THAT(log, Not(HasSubstr(call))) << log;
    }
}

}  // namespace
}  // namespace lumractl
