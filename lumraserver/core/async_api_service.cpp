#include "async_api_service.h"

#include <chrono>

#include "lumraserver/platform/bugcheck.h"
#include "lumraserver/platform/clock.h"
#include "resource_update_reactor.h"
#include "service.h"

namespace lumra {

LumraAsyncAPIService::LumraAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                           std::shared_ptr<LumraService> service)
    : notifier_(std::move(notifier)), service_(std::move(service)) {}

LumraAsyncAPIService::~LumraAsyncAPIService() { Stop(); }

void LumraAsyncAPIService::Initialize() {
    if (running_) bugcheck("LumraAsyncAPIService::Initialize", 16);
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    accepting_ = true;
    thread_ = std::thread([this] { notifier_loop(); });
}

void LumraAsyncAPIService::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void LumraAsyncAPIService::notifier_loop() {
    while (running_) {
        notifier_->ResourceNotifier();
        clock::sleep_for(std::chrono::milliseconds(1000));
    }
}

grpc::ServerWriteReactor<luapi::ResourceChangeInfo>* LumraAsyncAPIService::ListenResourceChange(
    grpc::CallbackServerContext* context, const luapi::Void*) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) return new ResourceUpdateAbortReactor();
    auto* reactor = new ResourceUpdateReactor(context);
    if (reactor->register_with(notifier_)) return reactor;
    // The listeners were cancelled for the server's shutdown: this one ends at once too.
    delete reactor;
    return new ResourceUpdateAbortReactor();
}

grpc::ServerUnaryReactor* LumraAsyncAPIService::ManagedResources(grpc::CallbackServerContext* context,
                                                                 const luapi::Void*,
                                                                 luapi::ManagedResourcesInfo* reply) {
    // No gate: the snapshot answers also while the core is not ready.
    if (service_) service_->ManagedResources(reply);
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
}

}  // namespace lumra
