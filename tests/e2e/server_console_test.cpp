// lumra_server in console mode ("debug") as a process on a fresh simulated host.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lumrasim/testing.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "lumraapi_async_service.grpc.pb.h"
#include "lumraapi_public_service.grpc.pb.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The order of the start-up and shutdown lines in the service log.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
    size_t pos = 0;
    for (const auto& line : lines) {
        size_t found = log.find(line, pos);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        pos = found + line.size();
    }
}

constexpr const char* kStartBanner = "[error] ========LumraServer startup!========";

// The log of the server's last start: one before it may have found its port taken by another
// program and stopped.
std::string last_start(const std::string& log) {
    const size_t at = log.rfind(kStartBanner);
    return at == std::string::npos ? std::string() : log.substr(at);
}

TEST(ServerConsoleTest, ServesHealthOnLoopbackOnlyAndStopsCleanlyOnCtrlC) {
    FreshHost host;
    std::string port;
    std::unique_ptr<Process> server;
    ASSERT_TRUE(start_debug_server(LUMRA_SERVER_BINARY, port, server, 60s))
        << server_log() << server->err();
    const std::string address = "127.0.0.1:" + port;
    EXPECT_THAT(listening_addresses(server->pid()), ElementsAre(address));

    server->signal(SIGINT);
    auto code = server->wait(60s);
    ASSERT_TRUE(code.has_value()) << "Ctrl-C did not stop the server\n" << server_log();
    EXPECT_EQ(*code, 0) << server->err();

    // The whole core comes up before the server listens and goes down after it stopped.
    const std::string log = server_log();
    const std::string served = last_start(log);
    expect_in_order(
        served,
        {kStartBanner, "[info] Lumra Server starting v", "[info] System have ", "[info] gpu thread: started",
         "[info] Server listening on " + address, "[info] Shutting down...",
         "[info] worker thread: exited", "[info] gpu thread: exited",
         "GPUDevice releasing primary ctx"});
    EXPECT_EQ(count(served, "[error] Failed to"), 0u) << log;
    EXPECT_THAT(stdout_log(), HasSubstr("Server listening on " + address))
        << "the console sink writes into the stdout log";
}

// A client listening for resource changes keeps its stream open for as long as it likes; Ctrl-C
// ends that stream from the service side and the server stops instead of waiting for it.
TEST(ServerConsoleTest, CtrlCEndsAnOpenResourceChangeStreamAndStops) {
    FreshHost host;
    std::string port;
    std::unique_ptr<Process> server;
    ASSERT_TRUE(start_debug_server(LUMRA_SERVER_BINARY, port, server, 60s))
        << server_log() << server->err();
    auto channel = grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials());
    auto async = luapi::LumraAsyncAPI::NewStub(channel);
    auto pub = luapi::LumraAPIPublic::NewStub(channel);

    // Far beyond the stop: a stream the service never ends runs into it instead.
    grpc::ClientContext listening;
    listening.set_deadline(std::chrono::system_clock::now() + 120s);
    auto stream = async->ListenResourceChange(&listening, luapi::Void());
    // The stream is open on the service once a change reaches it: switch the subscription
    // until one does (a change before the listener registered reaches nobody).
    std::atomic<bool> heard{false};
    std::thread changer([&] {
        for (bool on = true; !heard; on = !on) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 10s);
            luapi::Void none;
            if (on)
                pub->SubscriptionEnable(&context, luapi::Void(), &none);
            else
                pub->SubscriptionDisable(&context, luapi::Void(), &none);
            std::this_thread::sleep_for(200ms);
        }
    });
    luapi::ResourceChangeInfo change;
    const bool read = stream->Read(&change);
    heard = true;
    changer.join();
    ASSERT_TRUE(read) << server_log();
    EXPECT_GT(change.types_size(), 0);

    server->signal(SIGINT);
    while (stream->Read(&change)) {
    }
    const grpc::Status ended = stream->Finish();
    EXPECT_EQ(ended.error_code(), grpc::StatusCode::CANCELLED)
        << ended.error_message() << "\n" << server_log();
    auto code = server->wait(60s);
    ASSERT_TRUE(code.has_value()) << "the open stream kept the server from stopping\n" << server_log();
    EXPECT_EQ(*code, 0) << server->err();
    EXPECT_THAT(server_log(), HasSubstr("[info] Shutting down..."));
}

// Two servers on two simulated hosts of their own, as two test runs on one machine start them:
// both serve at once, each on its own port with its own state, and each stops cleanly.
TEST(ServerConsoleTest, ServersOfTwoHostsServeSideBySide) {
    struct Side {
        std::string log_file;
        std::string port;
        std::unique_ptr<Process> server;
    };
    FreshHost first_host;
    Side first;
    first.log_file = host_file("C:\\Program Files\\Vantorix\\logs\\lumra_server.log");
    ASSERT_TRUE(start_debug_server(LUMRA_SERVER_BINARY, first.port, first.server, 60s))
        << server_log() << first.server->err();
    // From here on the current host of this process and of the programs it starts.
    FreshHost second_host;
    Side second;
    second.log_file = host_file("C:\\Program Files\\Vantorix\\logs\\lumra_server.log");
    ASSERT_NE(second.log_file, first.log_file);
    ASSERT_TRUE(start_debug_server(LUMRA_SERVER_BINARY, second.port, second.server, 60s))
        << server_log() << second.server->err();

    for (const Side* side : {&first, &second}) {
        const Side& other = side == &first ? second : first;
        const std::string address = "127.0.0.1:" + side->port;
        EXPECT_EQ(health_status(address, 10s), "SERVING") << address;
        EXPECT_THAT(listening_addresses(side->server->pid()), ElementsAre(address));
        const std::string served = last_start(read_file(side->log_file));
        EXPECT_THAT(served, HasSubstr("[info] Server listening on " + address));
        EXPECT_EQ(count(served, "[error] Failed to"), 0u) << served;
        EXPECT_EQ(count(served, "127.0.0.1:" + other.port), 0u)
            << "a host's log holds the other server's lines: " << served;
    }
    for (Side* side : {&second, &first}) {
        side->server->signal(SIGINT);
        auto code = side->server->wait(60s);
        ASSERT_TRUE(code.has_value()) << "Ctrl-C did not stop the server\n" << read_file(side->log_file);
        EXPECT_EQ(*code, 0) << side->server->err();
        EXPECT_THAT(read_file(side->log_file), HasSubstr("[info] Shutting down..."));
    }
}

TEST(ServerConsoleTest, TakenPortStopsTheServerInsteadOfSharingThePort) {
    FreshHost host;
    PortHolder taken;
    const std::string address = "127.0.0.1:" + std::to_string(taken.port());

    Result r = run(LUMRA_SERVER_BINARY, {"debug", "-p", std::to_string(taken.port())});
    EXPECT_EQ(r.exit_code, (-100) & 0xFF);
    std::string log = server_log();
    EXPECT_THAT(log, HasSubstr("[error] Failed to start gRPC server on " + address));
    EXPECT_EQ(count(log, "Server listening on"), 0u);
}

TEST(ServerConsoleTest, WithoutTheKernelDriverStopsAtOnce) {
    setenv("LUMRA_SIM_PROFILE", "no-miniport", 1);
    FreshHost host;
    Result r = run(LUMRA_SERVER_BINARY, {"debug", "-p", std::to_string(free_port())});
    unsetenv("LUMRA_SIM_PROFILE");

    EXPECT_EQ(r.exit_code, (-19) & 0xFF);
    std::string log = server_log();
    EXPECT_THAT(log, HasSubstr("[error] Failed to open lumra kernel interface"));
    EXPECT_EQ(count(log, "Server listening on"), 0u);
}

}  // namespace
}  // namespace lumra::e2e
