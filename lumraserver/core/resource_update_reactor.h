// The server side of one ListenResourceChange stream: notices from the notifier queue here
// and go to the client one write at a time, in order.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "lumraapi_async.pb.h"
#include "resource_update_notifier.h"

namespace lumra {

class ResourceUpdateReactor : public grpc::ServerWriteReactor<luapi::ResourceChangeInfo>,
                              public ResourceUpdateListener {
  public:
    explicit ResourceUpdateReactor(grpc::CallbackServerContext* context);
    ~ResourceUpdateReactor() override;

    // Registers with the notifier (an earlier registration is dropped first); false when the
    // notifier no longer accepts listeners. Called without the reactor's mutex held.
    bool register_with(std::shared_ptr<ResourceUpdateNotifier> notifier);

    void OnResourceChange(luapi::ResourceChangeInfo info) override;
    void Cancel() override;

    void OnDone() override;
    void OnCancel() override;
    void OnWriteDone(bool ok) override;

  private:
    void start_next_write();  // with mutex_ held

    grpc::CallbackServerContext* context_;
    bool writing_ = false;  // guarded by mutex_
    bool open_ = true;      // guarded by mutex_
    std::mutex mutex_;
    std::shared_ptr<ResourceUpdateNotifier> notifier_;  // guarded by mutex_
    std::deque<luapi::ResourceChangeInfo> queue_;       // guarded by mutex_; front is in flight
};

// Ends a stream at once when the service no longer accepts listeners.
class ResourceUpdateAbortReactor : public grpc::ServerWriteReactor<luapi::ResourceChangeInfo> {
  public:
    ResourceUpdateAbortReactor();
    void OnDone() override;
    void OnCancel() override {}
    void OnWriteDone(bool) override {}
};

}  // namespace lumra
