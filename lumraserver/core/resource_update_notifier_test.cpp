#include "resource_update_notifier.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <lumrasim/testing.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "async_api_service.h"
#include "lumraapi_async_service.grpc.pb.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/platform_test_support.h"

namespace lumra {
namespace {

using luapi::ResourceType;
using std::chrono::seconds;

std::vector<int> types_of(const luapi::ResourceChangeInfo& info) {
    return std::vector<int>(info.types().begin(), info.types().end());
}

class RecordingListener : public ResourceUpdateListener {
  public:
    void OnResourceChange(luapi::ResourceChangeInfo info) override { seen.push_back(types_of(info)); }
    void Cancel() override { ++cancels; }
    std::vector<std::vector<int>> seen;
    int cancels = 0;
};

TEST(ResourceUpdateNotifier, MarksCoalesceIntoOneAscendingNoticeForEveryListener) {
    ResourceUpdateNotifier notifier;
    RecordingListener first, second;
    notifier.notify({luapi::LUMRA_PD, luapi::LUMRA_DG, luapi::LUMRA_VD, luapi::LUMRA_CC});
    notifier.notify({luapi::LUMRA_PD});
    notifier.add_listener(&first);
    notifier.add_listener(&second);
    notifier.ResourceNotifier();
    EXPECT_EQ(first.seen, (std::vector<std::vector<int>>{{0, 1, 2, 8}}));
    EXPECT_EQ(second.seen, first.seen);

    // Nothing pending: no notice at all.
    notifier.ResourceNotifier();
    EXPECT_EQ(first.seen.size(), 1u);

    // Marks made while nobody listens are dropped by the next push.
    notifier.remove_listener(&first);
    notifier.remove_listener(&second);
    notifier.notify({luapi::SERVICE_STATUS});
    notifier.ResourceNotifier();
    notifier.add_listener(&first);
    notifier.ResourceNotifier();
    EXPECT_EQ(first.seen.size(), 1u);

    notifier.cancel_listeners();
    EXPECT_EQ(first.cancels, 1);
    EXPECT_EQ(second.cancels, 0);

    // Cancelled for the shutdown: no listener is taken any more, and none is left to wait for.
    EXPECT_FALSE(notifier.add_listener(&second));
    EXPECT_EQ(notifier.listener_count(), 1u) << "the cancelled one leaves when its stream ends";
    notifier.remove_listener(&first);
    EXPECT_EQ(notifier.listener_count(), 0u);
    notifier.notify({luapi::LUMRA_PD});
    notifier.ResourceNotifier();
    EXPECT_EQ(second.seen.size(), 1u) << "only the notice from before";
}

TEST(ResourceUpdateNotifier, InstanceIsOneUntilTheProcessCleanerReleasesIt) {
    ShutdownCleaner cleaner;
    set_process_cleaner(&cleaner);
    std::weak_ptr<ResourceUpdateNotifier> first = ResourceUpdateNotifier::instance();
    EXPECT_EQ(ResourceUpdateNotifier::instance(), first.lock());
    cleaner.run();
    EXPECT_TRUE(first.expired());
    EXPECT_NE(ResourceUpdateNotifier::instance(), nullptr);
    cleaner.run();
    set_process_cleaner(nullptr);
}

// The asynchronous service on a loopback port, with real client streams.
class ListenerStreams : public ::testing::Test {
  protected:
    void SetUp() override {
        notifier_ = std::make_shared<ResourceUpdateNotifier>();
        service_ = std::make_unique<LumraAsyncAPIService>(notifier_, nullptr);
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(service_.get());
        server_ = builder.BuildAndStart();
        ASSERT_NE(server_, nullptr);
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                       grpc::InsecureChannelCredentials());
        stub_ = luapi::LumraAsyncAPI::NewStub(channel_);
    }
    void TearDown() override {
        notifier_->cancel_listeners();
        server_->Shutdown();
        service_->Stop();
    }

    struct Stream {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientReader<luapi::ResourceChangeInfo>> reader;
    };
    std::unique_ptr<Stream> open_stream() {
        auto stream = std::make_unique<Stream>();
        luapi::Void request;
        stream->reader = stub_->ListenResourceChange(&stream->context, request);
        return stream;
    }
    // The service has registered n streams.
    void wait_for_listeners(size_t n) {
        while (notifier_->listener_count() != n) std::this_thread::yield();
    }

    sim::TempHost host_;
    test::LogCapture log_;
    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    std::unique_ptr<LumraAsyncAPIService> service_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<luapi::LumraAsyncAPI::Stub> stub_;
};

TEST_F(ListenerStreams, BeforeInitializeAStreamEndsAtOnceAsClosing) {
    auto stream = open_stream();
    luapi::ResourceChangeInfo info;
    EXPECT_FALSE(stream->reader->Read(&info));
    grpc::Status status = stream->reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status.error_message(), "service is closing");
}

TEST_F(ListenerStreams, EveryStreamGetsEveryNoticeInOrderAndEndsWhenTheServiceCancelsIt) {
    service_->Initialize();
    auto fast = open_stream();
    auto slow = open_stream();
    wait_for_listeners(2);

    // Three notices, one per push; the slow reader reads only after all three went out.
    const std::vector<std::vector<luapi::ResourceType>> marks = {
        {luapi::LUMRA_PD, luapi::LUMRA_DG, luapi::LUMRA_VD, luapi::LUMRA_CC},
        {luapi::LUMRA_PD},
        {luapi::LUMRA_VD, luapi::SERVICE_STATUS}};
    const std::vector<std::vector<int>> expected = {{0, 1, 2, 8}, {0}, {2, 10}};
    for (size_t i = 0; i < marks.size(); ++i) {
        notifier_->notify(marks[i]);
        luapi::ResourceChangeInfo info;
        ASSERT_TRUE(fast->reader->Read(&info));
        EXPECT_EQ(types_of(info), expected[i]);
    }
    for (const auto& want : expected) {
        luapi::ResourceChangeInfo info;
        ASSERT_TRUE(slow->reader->Read(&info));
        EXPECT_EQ(types_of(info), want);
    }

    // Shutdown ends the streams from the service's side, so the server does not wait for
    // clients that never hang up.
    notifier_->cancel_listeners();
    luapi::ResourceChangeInfo info;
    EXPECT_FALSE(fast->reader->Read(&info));
    EXPECT_FALSE(slow->reader->Read(&info));
    EXPECT_EQ(fast->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(slow->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    wait_for_listeners(0);
    EXPECT_TRUE(log_.has("debug [ResourceUpdateNotifier] Listener removed."));
}

// A stream that arrives after the listeners were cancelled for the server's shutdown, before
// the server stops taking calls, ends at once: the shutdown would otherwise wait for its client.
TEST_F(ListenerStreams, AStreamArrivingAfterTheCancelEndsAtOnce) {
    service_->Initialize();
    auto before = open_stream();
    wait_for_listeners(1);
    notifier_->cancel_listeners();
    auto late = open_stream();
    // A bound for the old behaviour only, where the stream stayed open.
    late->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    luapi::ResourceChangeInfo info;
    EXPECT_FALSE(late->reader->Read(&info));
    const grpc::Status status = late->reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status.error_message(), "service is closing");
    EXPECT_FALSE(before->reader->Read(&info));
    EXPECT_EQ(before->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    // No listener is left for the server's shutdown (at the end of the test) to wait for.
    wait_for_listeners(0);
}

TEST_F(ListenerStreams, AClientThatHangsUpIsRemovedAndOthersGoOn) {
    service_->Initialize();
    auto leaving = open_stream();
    auto staying = open_stream();
    wait_for_listeners(2);
    leaving->context.TryCancel();
    wait_for_listeners(1);
    EXPECT_EQ(leaving->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

    notifier_->notify({luapi::LUMRA_CC});
    luapi::ResourceChangeInfo info;
    ASSERT_TRUE(staying->reader->Read(&info));
    EXPECT_EQ(types_of(info), (std::vector<int>{8}));
}

TEST_F(ListenerStreams, StopJoinsTheThreadOnceAndStreamsAreStillAccepted) {
    service_->Initialize();
    service_->Stop();
    service_->Stop();
    auto stream = open_stream();
    wait_for_listeners(1);
}

TEST(LumraAsyncAPIServiceDeathTest, SecondInitializeIsAnInternalFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 999 as the process sees it here: the low 8 bits of the exit code.
    // The child ends in exit(), which destroys statics but no locals: as a static, its host
    // takes the state directory with it.
    EXPECT_EXIT(
        {
            static sim::TempHost host;
            spdlog::drop(kLoggerName);
            spdlog::stderr_logger_mt(kLoggerName);  // registers itself
            LumraAsyncAPIService service(std::make_shared<ResourceUpdateNotifier>(), nullptr);
            service.Initialize();
            service.Initialize();
        },
        ::testing::ExitedWithCode(999 & 0xFF),
        "BUGCHECK FAILED: LumraAsyncAPIService::Initialize : 16");
}

}  // namespace
}  // namespace lumra
