// The API fuzzer shared by its test and its long-run program: a generator of random and
// malformed request encodings for any message of the schema, a client that sends raw bytes to
// any call by name and classifies the answer, and the served core on the simulated host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/driver_handle.h"

namespace lumra {

class ServerCore;

namespace fuzz {

// One call of a served service.
struct FuzzedCall {
    std::string path;  // "/luapi.LumraAPIPublic/Ping"
    const google::protobuf::Descriptor* request = nullptr;
    bool server_streaming = false;
};

// Every call of the public, private and asynchronous services, in schema order.
std::vector<FuzzedCall> all_calls();

// Random request encodings: well-formed messages with hostile values (out-of-range ids and
// sizes, invalid UTF-8, huge repeated fields), and malformed ones (wrong wire types, unknown
// fields, bad tags, truncation, nesting bombs, garbage). Deterministic for one seed.
class RequestGenerator {
  public:
    explicit RequestGenerator(uint64_t seed) : rng_(seed) {}
    std::string make(const google::protobuf::Descriptor* type);

  private:
    void message(const google::protobuf::Descriptor* type, int depth, std::string& out);
    void field(const google::protobuf::FieldDescriptor* f, int depth, std::string& out);
    void value(const google::protobuf::FieldDescriptor* f, int depth, std::string& out);
    void unknown_field(const google::protobuf::Descriptor* type, std::string& out);
    void wrong_wire_type(const google::protobuf::FieldDescriptor* f, std::string& out);
    void mutate(std::string& bytes);
    uint64_t integer();
    std::string text();
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }

    std::mt19937_64 rng_;
};

// How one request was answered.
struct Outcome {
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
    bool hung = false;         // no answer before the deadline
    bool stream_open = false;  // a listener stream still open when the client closed it
};

// The status codes a call may answer with: the handlers' own and gRPC's parse failure.
bool allowed(const Outcome& outcome);
std::string code_name(grpc::StatusCode code);

// Sends raw request bytes to a call by name over one channel. One client per thread.
class RawClient {
  public:
    RawClient(std::shared_ptr<grpc::Channel> channel, std::chrono::milliseconds deadline,
              std::chrono::milliseconds stream_wait)
        : stub_(std::move(channel)), deadline_(deadline), stream_wait_(stream_wait) {}
    Outcome send(const FuzzedCall& call, const std::string& bytes);

  private:
    Outcome unary(const std::string& path, const grpc::ByteBuffer& request);
    Outcome stream(const std::string& path, const grpc::ByteBuffer& request);
    bool next(void* expected);

    grpc::GenericStub stub_;
    grpc::CompletionQueue cq_;
    std::chrono::milliseconds deadline_;
    std::chrono::milliseconds stream_wait_;
};

// The storage service as the server main runs it, initialised, on a loopback port of the
// current simulated host. The host must outlive it.
class ServedCore {
  public:
    ServedCore();
    ~ServedCore();
    ServedCore(const ServedCore&) = delete;
    ServedCore& operator=(const ServedCore&) = delete;

    bool up() const { return server_ != nullptr; }
    // True when the drives, the group and the VD the requests name were made.
    bool populated() const { return populated_; }
    std::shared_ptr<grpc::Channel> channel() const;
    int port() const { return port_; }
    // A well-formed Ping: true when the answer carries the masked seed back.
    bool answers_ping() const;

  private:
    void populate();

    google::protobuf::LogHandler* previous_log_handler_ = nullptr;
    ShutdownCleaner cleaner_;
    std::recursive_mutex singleton_lock_;
    std::shared_ptr<LumraHandle> kernel_;
    std::unique_ptr<ServerCore> core_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
    bool populated_ = false;
};

// Counts per call and per status code.
struct Tally {
    std::map<std::string, uint64_t> per_call;
    std::map<std::string, uint64_t> per_status;
    uint64_t hangs = 0;
    uint64_t unexpected = 0;
    void add(const FuzzedCall& call, const Outcome& outcome);
    void merge(const Tally& other);
};

}  // namespace fuzz
}  // namespace lumra
