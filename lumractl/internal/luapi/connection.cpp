/*
 * Keeps one client for the whole process and checks that the service behind it answers. SetPort
 * stores the target, GetAPIClient dials it on first use and caches the result, and
 * CheckLumraServer sends a ping over that client. CommonCheck strings these together before a
 * command runs, so a port must have been set by then, at the latest by the root's hook.
 */
#include "internal/luapi/connection.h"

#include <random>

#include <absl/synchronization/mutex.h>

#include "lumraapi_ping_mask.h"
#include "internal/luoutput/command_result.h"
#include "internal/luoutput/streams.h"

namespace lumractl::api {
namespace {

// An empty target means that no port has been set. The channel and the client are set together
// after a successful dial and dropped together.
std::string g_target;
std::shared_ptr<grpc::Channel> g_channel;
std::unique_ptr<LumraAPIClient> g_client;

}  // namespace

// The stubs are built from the member, since the parameter has already been moved from; channel_
// must therefore stay declared before them.
LumraAPIClient::LumraAPIClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)),
      public_(::luapi::LumraAPIPublic::NewStub(channel_)),
      private_(::luapi::LumraAPIPrivate::NewStub(channel_)) {}

Error SetPort(std::int32_t port) {
    // A refused port leaves the earlier target in place. A new target does not affect a client
    // that is already cached, so the port has to be set before the first dial or after
    // CloseConnection.
    if (port <= 0 || port > 65535) return Error::plain("invalid port");
    // The service listens on the loopback address only.
    g_target = "127.0.0.1:" + std::to_string(port);
    return {};
}

const std::string& dial_target() { return g_target; }

LumraAPIClient* GetAPIClient() {
    if (g_client != nullptr) return g_client.get();
    if (g_target.empty()) return nullptr;
    // The system's Abseil build checks the lock order on every mutex gRPC takes, a debug
    // facility that updates one global graph under a spin lock and costs each call several
    // microseconds; it is turned off for the process before its first call.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    grpc::ChannelArguments args;
    // Loopback traffic must never be sent to a proxy named in the environment.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    auto channel = grpc::CreateCustomChannel(g_target, grpc::InsecureChannelCredentials(), args);
    // The globals are assigned only after this wait succeeds, so a failed dial leaves nothing
    // cached.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + kDialTimeout)) return nullptr;
    g_channel = channel;
    g_client = std::make_unique<LumraAPIClient>(channel);
    return g_client.get();
}

bool CheckLumraServer() {
    LumraAPIClient* client = GetAPIClient();
    if (client == nullptr) return false;
    // Seeding from the clock varies the number from call to call, so a peer that sends a fixed
    // reply does not pass.
    std::mt19937 generator(static_cast<std::mt19937::result_type>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count()));
    std::uint32_t seed = static_cast<std::uint32_t>(generator());
    ::luapi::PingRequest request;
    request.set_seed(seed);
    ::luapi::PingReply reply;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kPingTimeout);
    grpc::Status status = client->pub().Ping(&context, request, &reply);
    // The status has to be checked too: if the seed equals the mask, the expected answer is 0,
    // which is also what an unfilled reply holds.
    return status.ok() && reply.seed() == (seed ^ lumra::kPingSeedMask);
}

Error CommonCheck(cli::Command& cmd, const cli::Args& args) {
    cli::Command& root = cmd.root();
    if (root.persistent_pre_run) {
        // An error from the root's hook is returned without being printed here, whereas the two
        // failures below are printed first and then returned.
        if (Error err = root.persistent_pre_run(cmd, args)) return err;
    }
    if (!CheckLumraServer()) {
        Error err = luoutput::GeneralError("LUMRA service is not running");
        luoutput::OutputCommandResult(cmd, err);
        return err;
    }
    // Checked after the service, so when both fail the user sees the message about the service.
    const std::string& format = luoutput::format();
    if (format != "json" && format != "default") {
        Error err = luoutput::GeneralError("output format '{}' not supported", format);
        luoutput::OutputCommandResult(cmd, err);
        return err;
    }
    return {};
}

void CloseConnection() {
    // The client holds its own share of the channel, so both must go before the connection can
    // close.
    g_client.reset();
    g_channel.reset();
}

// With the target cleared, GetAPIClient returns nullptr until SetPort is called again.
void reset() {
    CloseConnection();
    g_target.clear();
}

// The deadline is a fixed point in time counted from here, so set it just before the call.
void set_call_deadline(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
}

// Lets several calls share one deadline, so that together they stay within a single time limit.
void set_call_deadline(grpc::ClientContext& context,
                       std::chrono::system_clock::time_point deadline) {
    context.set_deadline(deadline);
}

Error status_error(const grpc::Status& status) {
    // An OK status becomes an empty error, so callers can pass on any status without checking it
    // first.
    if (status.ok()) return {};
    return Error::status(static_cast<std::uint32_t>(status.error_code()), status.error_message());
}

}  // namespace lumractl::api
