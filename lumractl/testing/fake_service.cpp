#include "testing/fake_service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/luapi/ping_mask.h"

namespace lumractl::testing {

class FakeService::Public final : public ::luapi::LumraAPIPublic::Service {
  public:
    explicit Public(FakeService* owner) : owner_(owner) {}

    grpc::Status Ping(grpc::ServerContext*, const ::luapi::PingRequest* request,
                      ::luapi::PingReply* reply) override {
        ++owner_->calls_;
        ++owner_->ping_calls_;
        reply->set_seed(request->seed() ^ owner_->state_.ping_mask);
        return grpc::Status::OK;
    }
    grpc::Status Version(grpc::ServerContext*, const ::luapi::VersionRequest*,
                         ::luapi::VersionReply* reply) override {
        ++owner_->calls_;
        reply->set_server_version(owner_->state_.server_version);
        reply->set_product_line(owner_->state_.product_line);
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

  private:
    FakeService* owner_;
};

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

  private:
    FakeService* owner_;
};

FakeService::FakeService()
    : public_(std::make_unique<Public>(this)), private_(std::make_unique<Private>(this)) {
    state_.ping_mask = lumra::kPingSeedMask;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(public_.get());
    builder.RegisterService(private_.get());
    server_ = builder.BuildAndStart();
}

FakeService::~FakeService() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace lumractl::testing
