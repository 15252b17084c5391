#include "lumraserver/host/service_control.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <lumrasim/clock.h>
#include <lumrasim/testing.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumraapi_public_service.grpc.pb.h"
#include "lumraserver/host/service_core.h"

namespace lumra {
namespace {

using namespace std::chrono_literals;

class ScriptedCore : public ServiceCore {
  public:
    bool PrepareShutdown() override {
        ++asked;
        return agree;
    }
    void handle_driver_event(int32_t, const std::string&) override {}
    void handle_disk_removed(const std::string&) override {}
    void handle_nvme_subsys_added(const std::string&) override {}
    void handle_disk_added(const std::string&) override {}

    std::atomic<bool> agree{false};
    std::atomic<int> asked{0};
};

// A real gRPC server on an ephemeral loopback port, published as the server the control
// handlers stop.
class PublishedServer {
  public:
    PublishedServer() {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(&service_);
        server_ = builder.BuildAndStart();
        publish_grpc_server(server_.get());
        waiter_ = std::async(std::launch::async, [this] { server_->Wait(); });
    }
    ~PublishedServer() {
        shutdown_grpc_server();
        waiter_.wait();
        withdraw_grpc_server();
    }
    // True once the server's wait has returned, i.e. the server was shut down.
    bool stopped(std::chrono::milliseconds within = 5s) {
        return waiter_.wait_for(within) == std::future_status::ready;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    // Every method answers UNIMPLEMENTED, once its request has arrived.
    luapi::LumraAPIPublic::Service service_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    std::future<void> waiter_;
};

class ServiceControlTest : public ::testing::Test {
  protected:
    void TearDown() override { set_service_object(nullptr); }
    lumra::sim::TempHost host_;
};

TEST_F(ServiceControlTest, StopIsCarriedOutOnlyWhenTheCoreAgrees) {
    ScriptedCore core;
    set_service_object(&core);
    PublishedServer server;
    report_service_status(SERVICE_RUNNING, NO_ERROR, 0);

    // Refused: nothing changes, and the control still answers NO_ERROR.
    EXPECT_EQ(service_ctrl_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), NO_ERROR);
    EXPECT_EQ(core.asked, 1);
    EXPECT_EQ(service_state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(server.stopped(200ms));

    core.agree = true;
    EXPECT_EQ(service_ctrl_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), NO_ERROR);
    EXPECT_EQ(core.asked, 2);
    EXPECT_EQ(service_state(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_TRUE(server.stopped());
}

TEST_F(ServiceControlTest, StopDuringStartUpIsRememberedThroughTheStateWord) {
    report_service_status(SERVICE_START_PENDING, NO_ERROR, 0);
    EXPECT_EQ(service_ctrl_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), NO_ERROR);
    EXPECT_EQ(service_state(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_FALSE(report_running_if_starting()) << "the server main must skip its wait";
    EXPECT_EQ(service_state(), static_cast<DWORD>(SERVICE_STOP_PENDING));

    report_service_status(SERVICE_START_PENDING, NO_ERROR, 0);
    EXPECT_TRUE(report_running_if_starting());
    EXPECT_EQ(service_state(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(ServiceControlTest, ControlsAnswerTheirCodes) {
    report_service_status(SERVICE_RUNNING, NO_ERROR, 0);
    struct Case {
        DWORD control;
        DWORD event_type;
        DWORD expected;
    };
    const Case cases[] = {
        {SERVICE_CONTROL_INTERROGATE, 0, NO_ERROR},
        {SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, NO_ERROR},
        {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, NO_ERROR},
        {SERVICE_CONTROL_POWEREVENT, 99, NO_ERROR},
        {SERVICE_CONTROL_DEVICEEVENT, 0x8000, NO_ERROR},  // no core: dropped
        {2, 0, ERROR_CALL_NOT_IMPLEMENTED},               // pause is not accepted
        {200, 0, ERROR_CALL_NOT_IMPLEMENTED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_ctrl_handler(c.control, c.event_type, nullptr, nullptr), c.expected)
            << "control " << c.control;
        EXPECT_EQ(service_state(), static_cast<DWORD>(SERVICE_RUNNING)) << "control " << c.control;
    }
}

TEST_F(ServiceControlTest, CtrlCStopsTheServerOnlyWhenItExistsAndTheCoreAgrees) {
    ScriptedCore core;
    set_service_object(&core);
    report_service_status(SERVICE_START_PENDING, NO_ERROR, 0);

    // Before the server exists a Ctrl-C changes nothing, not even the state word.
    core.agree = true;
    EXPECT_EQ(console_ctrl_handler(CTRL_C_EVENT), TRUE);
    EXPECT_EQ(service_state(), static_cast<DWORD>(SERVICE_START_PENDING));

    PublishedServer server;
    core.agree = false;
    EXPECT_EQ(console_ctrl_handler(CTRL_C_EVENT), TRUE);
    EXPECT_FALSE(server.stopped(200ms));
    EXPECT_EQ(console_ctrl_handler(CTRL_CLOSE_EVENT), TRUE);
    EXPECT_FALSE(server.stopped(200ms)) << "only Ctrl-C stops";

    core.agree = true;
    EXPECT_EQ(console_ctrl_handler(CTRL_C_EVENT), TRUE);
    EXPECT_TRUE(server.stopped());
    EXPECT_EQ(core.asked, 3);
}

// Pre-shutdown: the fixed wait of 20 s (sim time, run fast here), then the core is asked. A
// refusal leaves the service serving and reported as stopping, until the system's own
// pre-shutdown time-out ends it.
TEST_F(ServiceControlTest, APreShutdownTheCoreRefusesLeavesTheServerServing) {
    ScriptedCore core;
    set_service_object(&core);
    PublishedServer server;
    report_service_status(SERVICE_RUNNING, NO_ERROR, 0);
    sim::clock::set_rate(200);
    EXPECT_EQ(service_ctrl_handler(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, nullptr), NO_ERROR);
    sim::clock::reset();
    EXPECT_EQ(core.asked, 1) << "asked once, after the wait";
    EXPECT_EQ(service_state(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_FALSE(server.stopped(200ms));

    core.agree = true;
    sim::clock::set_rate(200);
    EXPECT_EQ(service_ctrl_handler(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, nullptr), NO_ERROR);
    sim::clock::reset();
    EXPECT_EQ(core.asked, 2);
    EXPECT_TRUE(server.stopped());
}

// Clients that open a call and never send its request: the stop waits for them only as long
// as its grace, then cancels them, and the server's wait returns.
TEST_F(ServiceControlTest, CallsHeldOpenAreCancelledAfterTheGrace) {
    ScriptedCore core;
    core.agree = true;
    set_service_object(&core);
    PublishedServer server;
    const auto channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
    grpc::GenericStub generic(channel);
    grpc::CompletionQueue queue;
    constexpr int kHeld = 10;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> held;
    for (int i = 0; i < kHeld; ++i) {
        contexts.push_back(std::make_unique<grpc::ClientContext>());
        held.push_back(
            generic.PrepareCall(contexts.back().get(), "/luapi.LumraAPIPublic/Ping", &queue));
        held.back()->StartCall(held.back().get());
    }
    for (int i = 0; i < kHeld; ++i) {
        void* tag = nullptr;
        bool ok = false;
        ASSERT_TRUE(queue.Next(&tag, &ok));
        ASSERT_TRUE(ok) << "call " << i << " did not start";
    }
    // A whole call behind them on the same connection: once it is answered, the server has
    // read the held calls' headers as well.
    {
        auto stub = luapi::LumraAPIPublic::NewStub(channel);
        grpc::ClientContext context;
        luapi::PingReply reply;
        EXPECT_EQ(stub->Ping(&context, luapi::PingRequest(), &reply).error_code(),
                  grpc::StatusCode::UNIMPLEMENTED);
    }

    std::thread stopping([] { shutdown_grpc_server(std::chrono::milliseconds(100)); });
    EXPECT_TRUE(server.stopped(20s)) << "the held calls kept the server from stopping";
    // The held calls end for their clients too.
    std::vector<grpc::Status> ends(kHeld);
    for (int i = 0; i < kHeld; ++i) held[i]->Finish(&ends[i], &ends[i]);
    for (int i = 0; i < kHeld; ++i) {
        contexts[i]->TryCancel();
        void* tag = nullptr;
        bool ok = false;
        ASSERT_TRUE(queue.Next(&tag, &ok));
    }
    for (const auto& end : ends) EXPECT_FALSE(end.ok());
    stopping.join();
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
}

}  // namespace
}  // namespace lumra
