#include "lumraserver/host/server_options.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <thread>

namespace lumra {

int completion_queue_count() {
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cpus, 1, kMaxCompletionQueues);
}

void apply_server_options(grpc::ServerBuilder& builder) {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    const int queues = completion_queue_count();
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, queues);
    // A queue whose poller takes a call starts another one at once, so that a long call never
    // keeps the queue's connections waiting.
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
                                std::max(2, kMaxIdleCallThreads / queues));
    grpc::ResourceQuota quota("lumra_server");
    quota.SetMaxThreads(kMaxCallThreads);
    builder.SetResourceQuota(quota);
}

}  // namespace lumra
