#include "api_services.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <lumrasim/testing.h>

#include "config_store.h"
#include "handlers_test_support.h"
#include "lumraapi_ping_mask.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/host/version.h"
#include "lumraserver/platform/platform_test_support.h"
#include "resource_update_notifier.h"
#include "service.h"

namespace lumra {
namespace {

using grpc::StatusCode;

// The routers and a service core (not initialised) on a loopback port, with real stubs.
class ApiRouting : public ::testing::Test, protected test::LoopbackRouters {
  protected:
    void SetUp() override {
        set_process_cleaner(&cleaner_);
        set_singleton_lock(&singleton_lock_);
        notifier_ = std::make_shared<ResourceUpdateNotifier>();
        core_ = std::make_shared<LumraService>(nullptr, LumraConfig::instance(), notifier_, 8);
        serve(core_);
    }
    void TearDown() override {
        stop_serving();
        core_.reset();
        cleaner_.run();
        set_process_cleaner(nullptr);
        set_singleton_lock(nullptr);
    }

    // One call of the public service with an empty request.
    template <class Request, class Reply>
    grpc::Status call(grpc::Status (luapi::LumraAPIPublic::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
                      Reply* reply = nullptr) {
        grpc::ClientContext context;
        Request request;
        Reply local;
        return (pub_.get()->*method)(&context, request, reply ? reply : &local);
    }

    sim::TempHost host_;
    test::LogCapture log_;
    ShutdownCleaner cleaner_;
    std::recursive_mutex singleton_lock_;
    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    std::shared_ptr<LumraService> core_;
};

using Stub = luapi::LumraAPIPublic::Stub;

TEST_F(ApiRouting, EveryCallReachesItsHandlerOrTheNotImplementedAnswer) {
    const std::string not_implemented = "This method is not implemented yet";
    // Calls this platform does not offer: 12, and the core is never asked.
    EXPECT_EQ(call(&Stub::DGStartCopyback).error_message(), not_implemented);
    EXPECT_EQ(call(&Stub::DGStopCopyback).error_message(), not_implemented);
    EXPECT_EQ(call(&Stub::ControllerList).error_message(), not_implemented);
    EXPECT_EQ(call(&Stub::ControllerEnable).error_message(), not_implemented);
    EXPECT_EQ(call(&Stub::ControllerDisable).error_message(), not_implemented);
    EXPECT_EQ(call(&Stub::ControllerReplace).error_message(), not_implemented);
    EXPECT_EQ(call(&Stub::ControllerDelete).error_message(), not_implemented);
    EXPECT_EQ(call(&Stub::ControllerDescribe).error_message(), not_implemented);
    EXPECT_EQ(call(&Stub::ControllerScan).error_message(), not_implemented);
    EXPECT_EQ(call(&Stub::MDDriveImport).error_message(), not_implemented);
    EXPECT_EQ(log_.count_level("warning"), 0u);

    // Every other call reaches its own handler.
    struct Routed {
        const char* handler;
        grpc::Status status;
    };
    const Routed routed[] = {
        {"ConfigEdit", call(&Stub::ConfigEdit)},
        {"ConfigDescribe", call(&Stub::ConfigDescribe)},
        {"ConfigDelete", call(&Stub::ConfigDelete)},
        {"NVMeDriveList", call(&Stub::NVMeDriveList)},
        {"NVMeDriveListPath", call(&Stub::NVMeDriveListPath)},
        {"SCSIDriveList", call(&Stub::SCSIDriveList)},
        {"PhysicalDriveCreate", call(&Stub::PhysicalDriveCreate)},
        {"PhysicalDriveList", call(&Stub::PhysicalDriveList)},
        {"PhysicalDriveListID", call(&Stub::PhysicalDriveListID)},
        {"PhysicalDriveDescribe", call(&Stub::PhysicalDriveDescribe)},
        {"PhysicalDriveDelete", call(&Stub::PhysicalDriveDelete)},
        {"PhysicalDriveReplace", call(&Stub::PhysicalDriveReplace)},
        {"PhysicalDriveEdit", call(&Stub::PhysicalDriveEdit)},
        {"DriveGroupCreate", call(&Stub::DriveGroupCreate)},
        {"DriveGroupEdit", call(&Stub::DriveGroupEdit)},
        {"DriveGroupList", call(&Stub::DriveGroupList)},
        {"DriveGroupListID", call(&Stub::DriveGroupListID)},
        {"DriveGroupDescribe", call(&Stub::DriveGroupDescribe)},
        {"DriveGroupDelete", call(&Stub::DriveGroupDelete)},
        {"VirtualDriveCreate", call(&Stub::VirtualDriveCreate)},
        {"VirtualDriveEdit", call(&Stub::VirtualDriveEdit)},
        {"VirtualDriveList", call(&Stub::VirtualDriveList)},
        {"VirtualDriveListID", call(&Stub::VirtualDriveListID)},
        {"VirtualDriveDescribe", call(&Stub::VirtualDriveDescribe)},
        {"VirtualDriveDelete", call(&Stub::VirtualDriveDelete)},
        {"EventList", call(&Stub::EventList)},
        {"EventDelete", call(&Stub::EventDelete)},
        {"EventJson", call(&Stub::EventJson)},
        {"CCSetScheduleMode", call(&Stub::CCSetScheduleMode)},
        {"CCSetPolicy", call(&Stub::CCSetPolicy)},
        {"CCSetExcludedDGs", call(&Stub::CCSetExcludedDGs)},
        {"CCDescribe", call(&Stub::CCDescribe)},
        {"CCStartManualTask", call(&Stub::CCStartManualTask)},
        {"CCStopCurrentTask", call(&Stub::CCStopCurrentTask)},
    };
    for (const Routed& r : routed) EXPECT_NE(r.status.error_code(), StatusCode::UNIMPLEMENTED) << r.handler;

    // Export targets are accepted without effect; remote targets are not offered.
    for (const grpc::Status& status : {call(&Stub::NVMeoFTargetCreate), call(&Stub::NVMeoFTargetDelete),
                                       call(&Stub::NVMeoFTargetExport), call(&Stub::NVMeoFTargetUnexport),
                                       call(&Stub::NVMeoFTargetList), call(&Stub::NVMeoFTargetDescribe)}) {
        EXPECT_TRUE(status.ok()) << status.error_message();
    }
    for (const grpc::Status& status : {call(&Stub::RemoteTargetConnect), call(&Stub::RemoteTargetDisconnect),
                                       call(&Stub::RemoteTargetList)}) {
        EXPECT_EQ(status.error_code(), StatusCode::UNIMPLEMENTED);
        EXPECT_EQ(status.error_message(), "Feature not supported for Windows");
    }
}

TEST_F(ApiRouting, StatusCallsAnswerBeforeTheServiceIsActivated) {
    luapi::PingReply pong;
    {
        grpc::ClientContext context;
        luapi::PingRequest ping;
        ping.set_seed(0);
        ASSERT_TRUE(pub_->Ping(&context, ping, &pong).ok());
        EXPECT_EQ(pong.seed(), kPingSeedMask);
    }
    {
        grpc::ClientContext context;
        luapi::PingRequest ping;
        ping.set_seed(0x12345678);
        ASSERT_TRUE(pub_->Ping(&context, ping, &pong).ok());
        EXPECT_EQ(pong.seed() ^ kPingSeedMask, 0x12345678u);
    }

    luapi::VersionReply version;
    ASSERT_TRUE(call(&Stub::Version, &version).ok());
    EXPECT_EQ(version.server_version(), version_text());
    EXPECT_EQ(version.product_line(), "Vantorix SE");
    EXPECT_EQ(version.gpu_type(), 27);
    EXPECT_EQ(version.uuid_low(), core_->config_store->uuid_low());
    EXPECT_EQ(version.uuid_high(), core_->config_store->uuid_high());

    luapi::ServiceStatusReply status;
    ASSERT_TRUE(call(&Stub::ServiceStatus, &status).ok());
    EXPECT_FALSE(status.service_ready());
    EXPECT_TRUE(status.controller_available());
    EXPECT_FALSE(status.need_reboot());
    EXPECT_FALSE(status.subscription_enabled());

    // The subscription switch needs no activation, is saved and shows in the status.
    ASSERT_TRUE(call(&Stub::SubscriptionEnable).ok());
    ASSERT_TRUE(call(&Stub::ServiceStatus, &status).ok());
    EXPECT_TRUE(status.subscription_enabled());
    EXPECT_TRUE(log_.has("info Subscription: enabled"));
    ASSERT_TRUE(call(&Stub::SubscriptionDisable).ok());
    ASSERT_TRUE(call(&Stub::ServiceStatus, &status).ok());
    EXPECT_FALSE(status.subscription_enabled());

    core_->hags_reboot = true;
    ASSERT_TRUE(call(&Stub::ServiceStatus, &status).ok());
    EXPECT_TRUE(status.need_reboot());
}

// The private Test call through its router and handler to the driver: the four words of the
// driver's answer (total GPU, in-flight GPU, total CPU, in-flight CPU) each in its own field,
// and a refused command as status 13 with the handler's text.
TEST_F(ApiRouting, TestCallAnswersTheDriversFourWordsOrItsFailure) {
    test::MiniportRig rig;
    rig.reply = [](uint32_t inner, const std::vector<uint8_t>&, uint8_t* out, uint32_t out_len,
                   uint32_t* returned) {
        if (inner != 0x42488 || out_len != 16) return 87u;
        const int32_t words[4] = {101, 7, 202, 9};
        std::memcpy(out, words, sizeof words);
        *returned = sizeof words;
        return 0u;
    };
    stop_serving();
    core_ = std::make_shared<LumraService>(rig.kernel, LumraConfig::instance(), notifier_, 8);
    serve(core_);

    grpc::ClientContext context;
    luapi::TestReply reply;
    ASSERT_TRUE(priv_->Test(&context, luapi::TestRequest(), &reply).ok()) << log_.text();
    EXPECT_EQ(reply.total_gpu_request(), 101);
    EXPECT_EQ(reply.inflight_gpu_request(), 7);
    EXPECT_EQ(reply.total_cpu_request(), 202);
    EXPECT_EQ(reply.inflight_cpu_request(), 9);
    const auto calls = rig.device->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(test::word(calls.back().in, 4), 0x42488u);

    rig.reply = [](uint32_t, const std::vector<uint8_t>&, uint8_t*, uint32_t, uint32_t*) {
        return 31u;
    };
    grpc::ClientContext failing;
    reply.Clear();
    const grpc::Status status = priv_->Test(&failing, luapi::TestRequest(), &reply);
    EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "Failed to get test info");
    EXPECT_TRUE(log_.has("error IOCTL_GET_TEST_INFO with error 31")) << log_.text();
    EXPECT_EQ(reply.ByteSizeLong(), 0u) << "a failed call answers no words";
    stop_serving();
    core_.reset();
}

TEST_F(ApiRouting, OnceTheCoreIsGoneRoutedCallsAnswerServerIsClosing) {
    core_.reset();
    for (const grpc::Status& status : {call(&Stub::Ping), call(&Stub::Version), call(&Stub::DriveGroupList),
                                       call(&Stub::NVMeoFTargetList), call(&Stub::RemoteTargetList)}) {
        EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "server is closing");
    }
    EXPECT_EQ(call(&Stub::ControllerScan).error_code(), StatusCode::UNIMPLEMENTED);

    grpc::ClientContext context;
    luapi::ExtendedVersionRequest request;
    luapi::ExtendedVersionReply reply;
    EXPECT_EQ(priv_->ExtendedVersion(&context, request, &reply).error_message(), "server is closing");
}

}  // namespace
}  // namespace lumra
