// The handlers that report on the service itself or flip the subscription switch. None has
// the activation gates; only the subscription handlers take the service mutex.
#include "service.h"

#include "config_store.h"
#include "resource_update_notifier.h"
#include "lumraapi_ping_mask.h"
#include "lumraserver/host/version.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/logger.h"

namespace lumra {

namespace {

// Changes the switch in the store and saves it, with the mutex held throughout so that no other
// management change comes between the change and a possible rollback. Without a store there is
// nothing to keep, yet listeners are still notified and the call succeeds.
grpc::Status set_subscription(LumraService& service, bool enabled) {
    std::lock_guard<std::mutex> lock(service.service_mutex);
    if (service.config_store) {
        // Both facts must be read before the change: the old value, and whether the configuration
        // held a subscription message at all, which the value alone does not tell.
        const bool was = service.config_store->subscription_enabled();
        const bool had = service.config_store->message().has_subscription_conf();
        service.config_store->set_subscription(enabled);
        // A failed save puts the memory back to what it was, so that a later save for some other
        // reason does not quietly store the refused change.
        if (!service.save_config()) {
            service.config_store->set_subscription(was);
            // Writing the old value back can leave a message where there was none, so it is
            // removed again if it was absent before.
            if (!had) service.config_store->message().clear_subscription_conf();
            return grpc::Status(grpc::StatusCode::INTERNAL,
                                "Subscription not changed: failed to save the configuration");
        }
    }
    // Reached only after a successful save or without a store, so a refused change notifies
    // nobody. Setting the value it already had still notifies.
    service.notify_all_kinds();
    log()->info("Subscription: {}", enabled ? "enabled" : "disabled");
    return grpc::Status::OK;
}

}  // namespace

// The answer is the seed XORed with a fixed mask. Applying the same mask again returns the seed,
// so a client can check that the reply belongs to its request; a seed of 0 returns the mask
// itself.
grpc::Status LumraService::Ping(const luapi::PingRequest* request, luapi::PingReply* reply) {
    reply->set_seed(request->seed() ^ kPingSeedMask);
    return grpc::Status::OK;
}

grpc::Status LumraService::Version(const luapi::VersionRequest*, luapi::VersionReply* reply) {
    reply->set_server_version(version_text());
    // Without a store the two halves of the UUID keep their default of 0, and the call still
    // succeeds.
    if (config_store) {
        reply->set_uuid_low(config_store->uuid_low());
        reply->set_uuid_high(config_store->uuid_high());
    }
    // A constant, not read from the device, so it is also answered before the GPU is set up.
    reply->set_gpu_type(27);
    reply->set_product_line(product_line());
    return grpc::Status::OK;
}

// Takes no mutex, so it answers before the start has finished and while a management call holds
// the lock. The fields are read one after another and describe the moment of the call, not one
// locked state.
grpc::Status LumraService::ServiceStatus(const luapi::ServiceStatusRequest*, luapi::ServiceStatusReply* reply) {
    reply->set_service_ready(ready);
    reply->set_controller_available(true);
    // Either flag alone is enough to ask for a reboot.
    reply->set_need_reboot(mcdm_reboot || hags_reboot);
    // Without a store the subscription counts as disabled.
    reply->set_subscription_enabled(config_store && config_store->subscription_enabled());
    return grpc::Status::OK;
}

// Passes on four request counters from the kernel driver. The reply is filled only once the query
// has succeeded, so an error carries no partial numbers.
grpc::Status LumraService::Test(const luapi::TestRequest*, luapi::TestReply* reply) {
    TestInfo info{};
    if (lumra_os_get_test_info(kernel_handle, info) != 0)
        return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to get test info");
    reply->set_total_gpu_request(info.total_gpu_request);
    reply->set_inflight_gpu_request(info.inflight_gpu_request);
    reply->set_total_cpu_request(info.total_cpu_request);
    reply->set_inflight_cpu_request(info.inflight_cpu_request);
    return grpc::Status::OK;
}

grpc::Status LumraService::SubscriptionEnable(const luapi::Void*, luapi::Void*) {
    return set_subscription(*this, true);
}

grpc::Status LumraService::SubscriptionDisable(const luapi::Void*, luapi::Void*) {
    return set_subscription(*this, false);
}

// Remote targets are not offered on this platform.
namespace {
// One body for the three remote target handlers, so that they give the same code and text;
// requests are not looked at and replies stay untouched.
grpc::Status remote_target_body() {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows");
}
// Export targets are accepted and change nothing.
grpc::Status export_target_body() { return grpc::Status::OK; }
}  // namespace

grpc::Status LumraService::RemoteTargetConnect(const luapi::RemoteTargetConnectRequest*,
                                               luapi::RemoteTargetConnectReply*) {
    return remote_target_body();
}
grpc::Status LumraService::RemoteTargetDisconnect(const luapi::RemoteTargetDisconnectRequest*,
                                                  luapi::RemoteTargetDisconnectReply*) {
    return remote_target_body();
}
grpc::Status LumraService::RemoteTargetList(const luapi::RemoteTargetListRequest*, luapi::RemoteTargetListReply*) {
    return remote_target_body();
}
// This and the five handlers after it return OK without reading the request, so an OK here does
// not mean that a target exists.
grpc::Status LumraService::NVMeoFTargetCreate(const luapi::NVMeoFTargetCreateRequest*,
                                              luapi::NVMeoFTargetCreateReply*) {
    return export_target_body();
}
grpc::Status LumraService::NVMeoFTargetDelete(const luapi::NVMeoFTargetDeleteRequest*,
                                              luapi::NVMeoFTargetDeleteReply*) {
    return export_target_body();
}
grpc::Status LumraService::NVMeoFTargetExport(const luapi::NVMeoFTargetExportRequest*,
                                              luapi::NVMeoFTargetExportReply*) {
    return export_target_body();
}
grpc::Status LumraService::NVMeoFTargetUnexport(const luapi::NVMeoFTargetUnexportRequest*,
                                                luapi::NVMeoFTargetUnexportReply*) {
    return export_target_body();
}
// The untouched reply reads as an empty list, also after a create call that returned OK.
grpc::Status LumraService::NVMeoFTargetList(const luapi::NVMeoFTargetListRequest*, luapi::NVMeoFTargetListReply*) {
    return export_target_body();
}
// Here too the reply keeps its default values, whatever target was asked for.
grpc::Status LumraService::NVMeoFTargetDescribe(const luapi::NVMeoFTargetDescribeRequest*,
                                                luapi::NVMeoFTargetDescribeReply*) {
    return export_target_body();
}

}  // namespace lumra
