// How the management server is built, the same for the service and for the servers the tests
// and benchmarks start around the core.
#pragma once

namespace grpc {
class ServerBuilder;
}

namespace lumra {

// Idle synchronous-server threads kept polling, over all completion queues: a call that
// arrives while others run finds a thread waiting instead of creating one (and the thread is
// not ended after it).
constexpr int kMaxIdleCallThreads = 32;

// Completion queues of the server: one per processor, at most this many. Each has its own
// threads and serves the connections handed to it as they are accepted.
constexpr int kMaxCompletionQueues = 16;

// Threads of the synchronous server at most, pollers and calls together, over all completion
// queues. The handlers take turns on the service lock, so more threads would only wait; a flood
// of calls beyond them is answered RESOURCE_EXHAUSTED instead of costing a thread each.
constexpr int kMaxCallThreads = 128;

// The completion queues a server of this process gets.
int completion_queue_count();

// Applies the server's settings to a builder, before its services are registered. Also turns
// off the lock-order checks that the system's Abseil build does on every gRPC mutex (a debug
// facility: a global graph updated under one spin lock by every thread), for the process.
void apply_server_options(grpc::ServerBuilder& builder);

}  // namespace lumra
