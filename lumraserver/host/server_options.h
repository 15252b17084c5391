// How the management server is built, the same for the service and for the servers the tests
// and benchmarks start around the core.
#pragma once

namespace grpc {
class ServerBuilder;
}

namespace lumra {

// Idle synchronous-server threads kept polling: a call that arrives while this many others
// run finds a thread waiting instead of creating one (and the thread is not ended after it).
constexpr int kMaxIdleCallThreads = 32;

// Applies the server's settings to a builder, before its services are registered. Also turns
// off the lock-order checks that the system's Abseil build does on every gRPC mutex (a debug
// facility: a global graph updated under one spin lock by every thread), for the process.
void apply_server_options(grpc::ServerBuilder& builder);

}  // namespace lumra
