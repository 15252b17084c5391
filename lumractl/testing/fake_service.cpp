/*
 * Runs two gRPC services on one loopback server so that a test can decide what a client is told.
 * Some handlers answer straight from state_; the rest go through answer(), which logs a copy of
 * the request and looks up the reply, statuses, delay and hold stored under the call's name. Both
 * kinds add to the same call counter, but only answer() writes the log. One mutex guards the log
 * and those tables, since handlers run on gRPC threads while the test reads and sets them.
 * ClosedPort is the opposite case, a port that refuses connections.
 */
#include "testing/fake_service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "lumraapi_ping_mask.h"

namespace lumractl::testing {

// A call that records its request and answers with what the test set for its name.
#define FAKE_CALL(Name, Req, Rep)                                                             \
    grpc::Status Name(grpc::ServerContext*, const ::luapi::Req* request, ::luapi::Rep* reply) \
        override {                                                                            \
        return owner_->answer(#Name, *request, reply);                                        \
    }

// Being nested, it may reach the owner's private counters and state. A call it does not override
// gets UNIMPLEMENTED from the generated base class and is not counted.
class FakeService::Public final : public ::luapi::LumraAPIPublic::Service {
  public:
    explicit Public(FakeService* owner) : owner_(owner) {}

    grpc::Status Ping(grpc::ServerContext*, const ::luapi::PingRequest* request,
                      ::luapi::PingReply* reply) override {
        ++owner_->calls_;
        ++owner_->ping_calls_;
        // XOR with the mask is its own inverse: seed 5 with mask 3 gives 6, and 6 with mask 3
        // gives 5 again. A test that changes ping_mask makes the answer differ from what a client
        // using the usual mask works out.
        reply->set_seed(request->seed() ^ owner_->state_.ping_mask);
        return grpc::Status::OK;
    }
    grpc::Status Version(grpc::ServerContext*, const ::luapi::VersionRequest*,
                         ::luapi::VersionReply* reply) override {
        ++owner_->calls_;
        reply->set_server_version(owner_->state_.server_version);
        reply->set_product_line(owner_->state_.product_line);
        // With a status other than OK, gRPC sends no reply message, so the client sees the error
        // and not the two fields set above.
        return owner_->state_.version_status;
    }
    grpc::Status PhysicalDriveListID(grpc::ServerContext*,
                                     const ::luapi::PhysicalDriveListIDRequest*,
                                     ::luapi::PhysicalDriveListIDReply* reply) override {
        ++owner_->calls_;
        for (auto id : owner_->state_.pd_ids) reply->add_pd_ids(id);
        return grpc::Status::OK;
    }
    grpc::Status DriveGroupListID(grpc::ServerContext*, const ::luapi::DriveGroupListIDRequest*,
                                  ::luapi::DriveGroupListIDReply* reply) override {
        ++owner_->calls_;
        for (auto id : owner_->state_.dg_ids) reply->add_dg_ids(id);
        return grpc::Status::OK;
    }
    grpc::Status VirtualDriveListID(grpc::ServerContext*,
                                    const ::luapi::VirtualDriveListIDRequest* request,
                                    ::luapi::VirtualDriveListIDReply* reply) override {
        ++owner_->calls_;
        // Only group 0 can have virtual drives here; another group id gets an empty list and still
        // OK.
        if (request->dg_id() == 0) {
            for (auto id : owner_->state_.vd_ids_of_dg0) reply->add_vd_ids(id);
        }
        return grpc::Status::OK;
    }
    grpc::Status NVMeDriveListPath(grpc::ServerContext*, const ::luapi::NVMeDriveListPathRequest*,
                                   ::luapi::NVMeDriveListPathReply* reply) override {
        ++owner_->calls_;
        for (const auto& p : owner_->state_.nvme_paths) reply->add_nvme_paths(p);
        return grpc::Status::OK;
    }

    // The macro turns the method name into the lookup key, so a test must spell it exactly, as in
    // "ConfigEdit". A name with nothing set gets an empty reply and OK.
    FAKE_CALL(ConfigEdit, ConfigEditRequest, ConfigEditReply)
    FAKE_CALL(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply)
    FAKE_CALL(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply)
    FAKE_CALL(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply)
    FAKE_CALL(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply)
    FAKE_CALL(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply)
    FAKE_CALL(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply)
    FAKE_CALL(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply)
    FAKE_CALL(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply)
    FAKE_CALL(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply)
    FAKE_CALL(DriveGroupList, DriveGroupListRequest, DriveGroupListReply)
    FAKE_CALL(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply)
    FAKE_CALL(VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply)
    FAKE_CALL(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply)
    FAKE_CALL(EventDelete, EventDeleteRequest, Void)
    FAKE_CALL(CCSetScheduleMode, CCSetScheduleModeRequest, Void)
    FAKE_CALL(CCSetPolicy, CCSetPolicyRequest, Void)
    FAKE_CALL(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void)
    FAKE_CALL(CCStartManualTask, CCStartManualTaskRequest, Void)
    FAKE_CALL(CCStopCurrentTask, Void, Void)
    FAKE_CALL(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply)
    FAKE_CALL(EventList, EventListRequest, EventListReply)
    FAKE_CALL(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply)
    FAKE_CALL(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply)
    FAKE_CALL(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply)
    FAKE_CALL(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply)
    FAKE_CALL(CCDescribe, Void, CCDescribeReply)

  private:
    // Not owned: the owner holds this object through a unique_ptr and so outlives it.
    FakeService* owner_;
};

// Registered on the same server as Public, so one port serves both and calls() adds up across
// them.
class FakeService::Private final : public ::luapi::LumraAPIPrivate::Service {
  public:
    explicit Private(FakeService* owner) : owner_(owner) {}

    grpc::Status ExtendedVersion(grpc::ServerContext*, const ::luapi::ExtendedVersionRequest*,
                                 ::luapi::ExtendedVersionReply* reply) override {
        ++owner_->calls_;
        reply->set_kmod_version(owner_->state_.kmod_version);
        return owner_->state_.extended_version_status;
    }
    grpc::Status Test(grpc::ServerContext*, const ::luapi::TestRequest*,
                      ::luapi::TestReply* reply) override {
        ++owner_->calls_;
        *reply = owner_->state_.test_reply;
        return owner_->state_.test_status;
    }
    FAKE_CALL(ExtendedVirtualDriveCreate, ExtendedVirtualDriveCreateRequest,
              ExtendedVirtualDriveCreateReply)

  private:
    FakeService* owner_;
};

FakeService::FakeService()
    : public_(std::make_unique<Public>(this)), private_(std::make_unique<Private>(this)) {
    // Set before the server starts, so that the first Ping already finds it.
    state_.ping_mask = lumra::kPingSeedMask;
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free one; BuildAndStart() writes the chosen number to port_.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The builder keeps only a raw pointer. The services are declared before server_, so they are
    // destroyed after it.
    builder.RegisterService(public_.get());
    builder.RegisterService(private_.get());
    server_ = builder.BuildAndStart();
}

FakeService::~FakeService() {
    // Calls still running get one second before they are cancelled.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

grpc::Status FakeService::answer(const std::string& name, const google::protobuf::Message& request,
                                 google::protobuf::Message* reply) {
    ++calls_;
    std::chrono::milliseconds delay{0};
    std::function<bool()> hold;
    grpc::Status status = grpc::Status::OK;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request belongs to the gRPC call and ends with it, so the log needs its own copy.
        // New() creates the same concrete type, which the cast in requests() depends on.
        std::unique_ptr<google::protobuf::Message> copy(request.New());
        copy->CopyFrom(request);
        log_.push_back({name, std::move(copy)});
        auto r = replies_.find(name);
        // Serialized bytes carry no type, so the message given to set_reply() must be of this
        // call's reply type.
        if (r != replies_.end()) reply->ParseFromString(r->second);
        auto s = statuses_.find(name);
        if (s != statuses_.end() && !s->second.empty()) {
            status = s->second.front();
            // The last status stays in the queue and repeats: with {UNAVAILABLE, OK} the first
            // call fails and the second and later ones succeed.
            if (s->second.size() > 1) s->second.pop_front();
        }
        auto d = delays_.find(name);
        if (d != delays_.end()) delay = d->second;
        auto h = holds_.find(name);
        // Copied so that it can run after the lock is released. A condition that calls requests()
        // or call_names() takes the same mutex and would deadlock under it.
        if (h != holds_.end()) hold = h->second;
    }
    // Waiting happens outside the lock, so other calls and the test's own setters are not held up.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // The minute starts after the delay. When it runs out, the call answers as usual instead of
    // hanging the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (hold && !hold() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return status;
}

void FakeService::set_reply(const std::string& name, const google::protobuf::Message& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[name] = reply.SerializeAsString();
}

void FakeService::set_statuses(const std::string& name, std::vector<grpc::Status> statuses) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces what is left of an earlier sequence. An empty vector brings back the default OK.
    statuses_[name] = std::deque<grpc::Status>(statuses.begin(), statuses.end());
}

void FakeService::set_delay(const std::string& name, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[name] = delay;
}

void FakeService::set_hold(const std::string& name, std::function<bool()> until) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The condition is called from a gRPC thread, so what it reads must be fit for use beside the
    // test's thread.
    holds_[name] = std::move(until);
}

std::vector<std::string> FakeService::call_names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, request] : log_) names.push_back(name);
    return names;
}

void FakeService::clear_log() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the log is emptied; the counters and the set replies, statuses, delays and holds stay.
    log_.clear();
}

ClosedPort::ClosedPort() {
    // Close-on-exec keeps programs the test starts from inheriting the socket and holding the port
    // after this object is gone.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Zero lets bind() choose the port, and getsockname() then reads back which one it was.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    // Without SO_REUSEADDR or SO_REUSEPORT: nobody else may bind the port while it is held.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The checks stop at the first failing step, so errno belongs to that step. The test goes
        // on with port_ at 0.
        ADD_FAILURE() << "no loopback port to hold: " << std::strerror(errno);
        return;
    }
    // The port arrives in network byte order: 8080 (0x1F90) would read as 36895 (0x901F) on a
    // little-endian machine.
    port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace lumractl::testing
