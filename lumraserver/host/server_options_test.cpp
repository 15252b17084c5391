#include "lumraserver/host/server_options.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumraapi_public_service.grpc.pb.h"

namespace lumra {
namespace {

// What the calls of a flood have come to, under one lock.
struct Flood {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;  // handlers running
    bool released = false;
    std::map<grpc::StatusCode, int> answered;
    int answers = 0;
};

// A public service whose Ping holds its thread until the test lets go.
class HeldPing : public luapi::LumraAPIPublic::Service {
  public:
    explicit HeldPing(Flood& flood) : flood_(flood) {}
    grpc::Status Ping(grpc::ServerContext*, const luapi::PingRequest*, luapi::PingReply*) override {
        std::unique_lock<std::mutex> lock(flood_.mutex);
        ++flood_.entered;
        flood_.changed.notify_all();
        flood_.changed.wait(lock, [this] { return flood_.released; });
        return grpc::Status::OK;
    }

  private:
    Flood& flood_;
};

// Threads of this process that the synchronous server runs its pollers and calls on.
int server_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("grpcpp_sync", 0) == 0) ++count;
    }
    return count;
}

// Calls that all wait in their handler at once: the server runs no more threads than its
// bound, answers the rest RESOURCE_EXHAUSTED, and serves normally once they are done.
TEST(ServerOptions, AFloodOfCallsIsRefusedBeyondTheThreadBound) {
    Flood flood;
    HeldPing service(flood);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    apply_server_options(builder);
    builder.RegisterService(&service);
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    const std::string address = "127.0.0.1:" + std::to_string(port);

    // Connections of their own, as separate clients would open them.
    constexpr int kConnections = 16;
    std::vector<std::unique_ptr<luapi::LumraAPIPublic::Stub>> stubs;
    for (int i = 0; i < kConnections; ++i) {
        grpc::ChannelArguments args;
        args.SetInt("lumra.test.connection", i);
        stubs.push_back(luapi::LumraAPIPublic::NewStub(
            grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
    }
    struct Call {
        grpc::ClientContext context;
        luapi::PingRequest request;
        luapi::PingReply reply;
    };
    constexpr int kCalls = 4 * kMaxCallThreads;
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < kCalls; ++i) {
        calls.push_back(std::make_unique<Call>());
        Call& call = *calls.back();
        stubs[i % kConnections]->async()->Ping(&call.context, &call.request, &call.reply,
                                               [&flood](grpc::Status status) {
                                                   std::lock_guard<std::mutex> lock(flood.mutex);
                                                   ++flood.answered[status.error_code()];
                                                   ++flood.answers;
                                                   flood.changed.notify_all();
                                               });
    }
    int entered = 0;
    {
        // Every call either holds a thread in its handler or was answered.
        std::unique_lock<std::mutex> lock(flood.mutex);
        flood.changed.wait(lock, [&] { return flood.entered + flood.answers == kCalls; });
        entered = flood.entered;
        EXPECT_EQ(flood.answered[grpc::StatusCode::RESOURCE_EXHAUSTED], flood.answers);
    }
    EXPECT_LT(entered, kMaxCallThreads);
    const int threads = server_threads();
    EXPECT_GT(threads, 0) << "the server's threads are not found by their name";
    EXPECT_LE(threads, kMaxCallThreads);

    {
        std::lock_guard<std::mutex> lock(flood.mutex);
        flood.released = true;
        flood.changed.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(flood.mutex);
        flood.changed.wait(lock, [&] { return flood.answers == kCalls; });
        EXPECT_EQ(flood.answered[grpc::StatusCode::OK], entered);
    }
    grpc::ClientContext context;
    luapi::PingReply reply;
    EXPECT_TRUE(stubs[0]->Ping(&context, luapi::PingRequest(), &reply).ok());
    server->Shutdown();
}

}  // namespace
}  // namespace lumra
