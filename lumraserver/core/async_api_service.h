// The asynchronous management service: the listener streams of resource changes, fed once a
// second by the notifier thread this object owns, and the managed-resources snapshot.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "lumraapi_async_service.grpc.pb.h"
#include "resource_update_notifier.h"

namespace lumra {

class LumraService;

class LumraAsyncAPIService : public luapi::LumraAsyncAPI::WithCallbackMethod_ListenResourceChange<
                                 luapi::LumraAsyncAPI::WithCallbackMethod_ManagedResources<
                                     luapi::LumraAsyncAPI::Service>> {
  public:
    LumraAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                         std::shared_ptr<LumraService> service);
    // Only after Stop: the notifier thread must be joined first.
    ~LumraAsyncAPIService() override;

    // Starts the notifier thread; a second call is an internal fault that ends the process.
    void Initialize();
    // Stops and joins the notifier thread (up to about one second); a second call does nothing.
    void Stop();

    grpc::ServerWriteReactor<luapi::ResourceChangeInfo>* ListenResourceChange(
        grpc::CallbackServerContext* context, const luapi::Void* request) override;
    grpc::ServerUnaryReactor* ManagedResources(grpc::CallbackServerContext* context,
                                               const luapi::Void* request,
                                               luapi::ManagedResourcesInfo* reply) override;

  private:
    void notifier_loop();

    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    std::shared_ptr<LumraService> service_;
    std::mutex mutex_;           // Initialize, Stop, opening a stream
    std::thread thread_;         // guarded by mutex_
    std::atomic<bool> running_{false};
    std::atomic<bool> accepting_{false};
};

}  // namespace lumra
