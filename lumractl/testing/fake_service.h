// A stand-in for the storage service's management API on a free loopback port, answering
// the calls the client frame makes with values a test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "lumraapi_private_service.grpc.pb.h"
#include "lumraapi_public_service.grpc.pb.h"
#include "testing/client_env.h"

namespace lumractl::testing {

struct FakeState {
    std::uint32_t ping_mask;  // the service's own mask unless a test sets another
    std::string server_version = "1.2.6-185";
    std::string product_line = "Vantorix SE";
    std::string kmod_version = "kmod 3.1";
    grpc::Status version_status = grpc::Status::OK;
    grpc::Status extended_version_status = grpc::Status::OK;
    std::vector<std::uint32_t> pd_ids;
    std::vector<std::uint32_t> dg_ids;
    std::vector<std::uint32_t> vd_ids_of_dg0;
    std::vector<std::string> nvme_paths;
    ::luapi::TestReply test_reply;
    grpc::Status test_status = grpc::Status::OK;
};

class FakeService {
  public:
    FakeService();
    ~FakeService();

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    // Changes are seen by the next call.
    FakeState& state() { return state_; }
    int ping_calls() const { return ping_calls_.load(); }
    int calls() const { return calls_.load(); }  // every call, Ping included

    // The calls that change the system and the listings the prompts use: each records its
    // request and answers with the reply set for its name (empty by default) and the next
    // of its statuses (the last one repeats; OK by default), after its delay.
    void set_reply(const std::string& name, const google::protobuf::Message& reply);
    void set_status(const std::string& name, grpc::Status status) {
        set_statuses(name, {std::move(status)});
    }
    void set_statuses(const std::string& name, std::vector<grpc::Status> statuses);
    void set_delay(const std::string& name, std::chrono::milliseconds delay);
    // The call answers only once `until` holds (looked at every few milliseconds, for at
    // most a minute): a call that takes as long as the client's own progress needs.
    void set_hold(const std::string& name, std::function<bool()> until);
    // The recorded requests of one call, oldest first.
    template <typename Request>
    std::vector<Request> requests(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Request> out;
        for (const auto& [n, request] : log_) {
            if (n == name) out.push_back(static_cast<const Request&>(*request));
        }
        return out;
    }
    // The names of the recorded calls, in order.
    std::vector<std::string> call_names() const;
    void clear_log();

    grpc::Status answer(const std::string& name, const google::protobuf::Message& request,
                        google::protobuf::Message* reply);

  private:
    class Public;
    class Private;
    FakeState state_;
    std::atomic<int> ping_calls_{0};
    std::atomic<int> calls_{0};
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::unique_ptr<google::protobuf::Message>>> log_;
    std::map<std::string, std::string> replies_;
    std::map<std::string, std::deque<grpc::Status>> statuses_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::map<std::string, std::function<bool()>> holds_;
    std::unique_ptr<Public> public_;
    std::unique_ptr<Private> private_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens for as long as this lives: bound, never listening,
// so that a connection is refused and no other program (a test run beside this one included)
// can take the port meanwhile. A port that was only found free could be.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A client on a fresh simulated host with a fake service: run() points the client at the
// service's port.
struct ClientAndService {
    ClientEnv env;
    FakeService service;
    RunResult run(std::vector<std::string> args) {
        args.push_back("--daemon-port");
        args.push_back(service.port_text());
        return run_client(args);
    }
};

}  // namespace lumractl::testing
