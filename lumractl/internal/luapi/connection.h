// The one connection of the process to the storage service's management API, the liveness
// check that proves the peer is the service, and the pre-run check of the command groups.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "internal/cli/command.h"
#include "internal/luoutput/status_error.h"
#include "lumraapi_private_service.grpc.pb.h"
#include "lumraapi_public_service.grpc.pb.h"

namespace lumractl::api {

inline constexpr std::chrono::seconds kDialTimeout{3};
inline constexpr std::chrono::seconds kPingTimeout{1};
inline constexpr std::chrono::seconds kCallTimeout{300};

// Both API services over one channel.
class LumraAPIClient {
  public:
    explicit LumraAPIClient(std::shared_ptr<grpc::Channel> channel);

    ::luapi::LumraAPIPublic::Stub& pub() { return *public_; }
    ::luapi::LumraAPIPrivate::Stub& priv() { return *private_; }

  private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<::luapi::LumraAPIPublic::Stub> public_;
    std::unique_ptr<::luapi::LumraAPIPrivate::Stub> private_;
};

// Refuses a port outside 1..65535; otherwise the dial target becomes "127.0.0.1:<port>".
Error SetPort(std::int32_t port);
const std::string& dial_target();

// The process's client, dialled on first use (3 s, blocking, plaintext); nullptr when the
// service cannot be reached, in which case a later call dials again.
LumraAPIClient* GetAPIClient();

// True only when the peer answers Ping within 1 s with the seed exclusive-or the mask.
bool CheckLumraServer();

// Group pre-run check: the root's pre-run hook, the liveness check, the output format.
Error CommonCheck(cli::Command& cmd, const cli::Args& args);

// Drops the connection (root post-run hook); also resets the dial target for a new run.
void CloseConnection();
void reset();

// A call context whose deadline lies 300 s from now.
void set_call_deadline(grpc::ClientContext& context);
void set_call_deadline(grpc::ClientContext& context,
                       std::chrono::system_clock::time_point deadline);

// The status of a failed call as the client's error.
Error status_error(const grpc::Status& status);

}  // namespace lumractl::api
