#include "lumraserver/host/server_options.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/server_builder.h>

namespace lumra {

void apply_server_options(grpc::ServerBuilder& builder) {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
                                kMaxIdleCallThreads);
}

}  // namespace lumra
