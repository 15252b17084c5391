// The listing and describe commands against a real lumra_server on a loopback port: each row
// and field the client shows is what the service's own answer holds.
#include <algorithm>
#include <cstdlib>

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

// Asks the same server twice, directly through stub_ and through the client, so expectations come
// from the live answer and not from fixed values.
class ReadCommandsAgainstService : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("ProgramFiles", "C:\\Program Files", 1);
        // A fatal failure here makes gtest skip the test body, so stub_ is not used while null.
        ASSERT_TRUE(lumra::e2e::start_debug_server(LUMRA_SERVER_BINARY, port_, server_, 60s))
            << lumra::e2e::server_log() << server_->err();
        stub_ = ::luapi::LumraAPIPublic::NewStub(
            grpc::CreateChannel("127.0.0.1:" + port_, grpc::InsecureChannelCredentials()));
    }

    // Returns the whole document, not just its "Result", and hands the exit code back unchecked,
    // because a test may expect a failure.
    nlohmann::json json_of(std::vector<std::string> args, int* code) {
        args.push_back("--format");
        args.push_back("json");
        args.push_back("--daemon-port");
        args.push_back(port_);
        testing::RunResult r = testing::run_client(args);
        *code = r.code;
        // Parsing without exceptions turns output that is not JSON into a discarded value,
        // returned as null, so the test can still report the exit code.
        nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        return j.is_discarded() ? nlohmann::json() : j;
    }

    // Declared first and so destroyed last, after the server process object that uses the host.
    lumra::e2e::FreshHost host_;
    std::string port_;
    std::unique_ptr<lumra::e2e::Process> server_;
    std::unique_ptr<::luapi::LumraAPIPublic::Stub> stub_;
};

// Each block makes the direct call first, then runs the matching command and compares the two.
// Nothing changes the server in between.
TEST_F(ReadCommandsAgainstService, ListingsShowWhatTheServiceAnswers) {
    {
        grpc::ClientContext ctx;
        ::luapi::NVMeDriveListReply reply;
        grpc::Status status = stub_->NVMeDriveList(&ctx, {}, &reply);
        int code = 0;
        nlohmann::json j = json_of({"list", "nd"}, &code);
        // The client's exit code is the gRPC status number, so OK is 0 and NOT_FOUND is 5. A
        // mismatch ends the test, as comparing rows would then mean little.
        ASSERT_EQ(code, static_cast<int>(status.error_code())) << status.error_message();
        if (status.ok()) {
            std::vector<std::string> expected, shown;
            for (const auto& d : reply.nvme_drives())
                if (!d.binded()) expected.push_back(d.dev_path());
            // Only the expected paths are sorted, so the client must print its rows in this order
            // too. It is plain string order, in which "nvme10" comes before "nvme2".
            std::sort(expected.begin(), expected.end());
            for (const auto& row : j["Result"]) shown.push_back(row["DevPath"]);
            EXPECT_EQ(shown, expected);
        }
    }
    {
        grpc::ClientContext ctx;
        ::luapi::PhysicalDriveListRequest request;
        request.set_dg_id(-1);
        request.set_all(true);
        ::luapi::PhysicalDriveListReply reply;
        grpc::Status status = stub_->PhysicalDriveList(&ctx, request, &reply);
        int code = 0;
        nlohmann::json j = json_of({"list", "pd"}, &code);
        ASSERT_EQ(code, static_cast<int>(status.error_code())) << status.error_message();
        if (status.ok()) {
            // Only the number of rows is compared. A null "Result" has size 0, the same as an
            // empty list.
            EXPECT_EQ(j["Result"].size(), static_cast<std::size_t>(reply.physical_drives_size()));
        }
    }
    {
        grpc::ClientContext ctx;
        ::luapi::DriveGroupListRequest request;
        request.set_all(true);
        ::luapi::DriveGroupListReply reply;
        grpc::Status status = stub_->DriveGroupList(&ctx, request, &reply);
        int code = 0;
        nlohmann::json j = json_of({"list", "dg"}, &code);
        ASSERT_EQ(code, static_cast<int>(status.error_code())) << status.error_message();
        if (status.ok()) {
            EXPECT_EQ(j["Result"].size(), static_cast<std::size_t>(reply.drive_groups_size()));
        }
    }
    {
        grpc::ClientContext ctx;
        ::luapi::CCDescribeReply reply;
        grpc::Status status = stub_->CCDescribe(&ctx, {}, &reply);
        int code = 0;
        nlohmann::json j = json_of({"describe", "cc"}, &code);
        ASSERT_EQ(code, static_cast<int>(status.error_code())) << status.error_message();
        if (status.ok()) {
            // Both times are compared as the raw numbers of the reply, so the JSON output must not
            // format them as dates.
            EXPECT_EQ(j["Result"]["ScheduleBaseTime"], reply.schedule_base_epoch());
            EXPECT_EQ(j["Result"]["NextScheduleTime"], reply.next_schedule_epoch());
        }
    }
    {
        // A group the fresh service does not hold: its own code and text.
        grpc::ClientContext ctx;
        ::luapi::DriveGroupDescribeRequest request;
        // SetUp() creates no groups, so this id has nothing behind it.
        request.set_dg_id(2);
        ::luapi::DriveGroupDescribeReply reply;
        grpc::Status status = stub_->DriveGroupDescribe(&ctx, request, &reply);
        int code = 0;
        // The output is dropped, since only the exit code is compared here.
        json_of({"describe", "dg", "2"}, &code);
        EXPECT_EQ(code, static_cast<int>(status.error_code())) << status.error_message();
    }
}

}  // namespace
}  // namespace lumractl
