/*
 * Adapts the synchronous gRPC services to the LumraService core. A routed method passes a small
 * lambda to route(), which takes a strong reference to the core, runs the lambda against it and
 * hands the resulting status back to gRPC unchanged. Most lambdas forward the request and reply
 * pointers as they came. Creating and deleting physical drives and the extended virtual drive
 * create first build a local message, because the core takes a different type there. The copyback,
 * controller and MD import calls skip route() and give a fixed UNIMPLEMENTED answer. The only
 * state is each service's weak core pointer, so nothing here imposes an order between calls.
 */
#include "api_services.h"

#include "service.h"

namespace lumra {

namespace {

// A strong reference for the length of the call, or 14 when the core is gone. weak_ptr::lock
// takes it atomically: it succeeds only while the core's use count is above zero.
template <class Handler>
grpc::Status route(const std::weak_ptr<LumraService>& weak, Handler&& handler) {
    // If the owner drops its reference while a call is running, this local becomes the last one,
    // and the core is then destroyed on the gRPC thread as route() returns. The core's destructor
    // must therefore tolerate running on a request thread.
    std::shared_ptr<LumraService> core = weak.lock();
    // The handler is not run on this path, so the reply keeps whatever it held on entry.
    // UNAVAILABLE is the gRPC code clients conventionally treat as worth retrying, which suits a
    // server that may come back.
    if (!core) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is closing");
    // The handler gets a plain reference, valid only until it returns. It must not store that
    // reference or pass it to work that outlives the call, since the strong pointer ends with this
    // function.
    return handler(*core);
}

// Calls this platform does not offer; they never touch the core.
grpc::Status not_implemented() {
    // This is status code 12, the same code the generated base class gives for a method that is
    // not overridden; only the message text differs. Because no core is locked, these calls still
    // answer 12 after the core is gone, where routed calls answer 14.
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "This method is not implemented yet");
}

}  // namespace

// The ServerContext is left unnamed here and in the other methods of these services, so the
// deadline, cancellation state and client metadata never reach the core. A handler that needs one
// of them needs a wider signature on the core side too.
grpc::Status LumraPublicService::Version(grpc::ServerContext*, const luapi::VersionRequest* request,
                                        luapi::VersionReply* reply) {
    // Capturing by reference is enough because route() runs the lambda before it returns, while
    // the request and reply pointers are still in scope. gRPC owns both messages, and they stay
    // valid until this method returns.
    return route(core_, [&](LumraService& core) { return core.Version(request, reply); });
}

grpc::Status LumraPublicService::Ping(grpc::ServerContext*, const luapi::PingRequest* request,
                                        luapi::PingReply* reply) {
    // Ping goes through the core like the other routed calls, so a good answer shows that the core
    // still exists and not merely that the gRPC server accepts connections. With the core gone the
    // client gets 14.
    return route(core_, [&](LumraService& core) { return core.Ping(request, reply); });
}

grpc::Status LumraPublicService::ServiceStatus(grpc::ServerContext*, const luapi::ServiceStatusRequest* request,
                                        luapi::ServiceStatusReply* reply) {
    return route(core_, [&](LumraService& core) { return core.ServiceStatus(request, reply); });
}

grpc::Status LumraPublicService::ConfigEdit(grpc::ServerContext*, const luapi::ConfigEditRequest* request,
                                        luapi::ConfigEditReply* reply) {
    // The synchronous server can run several calls at once on different threads, and no lock is
    // taken here. Two overlapping edits, or an edit and a delete, reach the core in whatever order
    // the threads run, so any serialising has to happen in the core.
    return route(core_, [&](LumraService& core) { return core.ConfigEdit(request, reply); });
}

grpc::Status LumraPublicService::ConfigDescribe(grpc::ServerContext*, const luapi::ConfigDescribeRequest* request,
                                        luapi::ConfigDescribeReply* reply) {
    return route(core_, [&](LumraService& core) { return core.ConfigDescribe(request, reply); });
}

grpc::Status LumraPublicService::ConfigDelete(grpc::ServerContext*, const luapi::ConfigDeleteRequest* request,
                                        luapi::ConfigDeleteReply* reply) {
    return route(core_, [&](LumraService& core) { return core.ConfigDelete(request, reply); });
}

grpc::Status LumraPublicService::NVMeDriveList(grpc::ServerContext*, const luapi::NVMeDriveListRequest* request,
                                        luapi::NVMeDriveListReply* reply) {
    return route(core_, [&](LumraService& core) { return core.NVMeDriveList(request, reply); });
}

grpc::Status LumraPublicService::NVMeDriveListPath(grpc::ServerContext*, const luapi::NVMeDriveListPathRequest* request,
                                        luapi::NVMeDriveListPathReply* reply) {
    // The Path variant is a separate RPC with its own message types and its own core handler; it
    // does not filter the result of NVMeDriveList.
    return route(core_, [&](LumraService& core) { return core.NVMeDriveListPath(request, reply); });
}

grpc::Status LumraPublicService::SCSIDriveList(grpc::ServerContext*, const luapi::SCSIDriveListRequest* request,
                                        luapi::SCSIDriveListReply* reply) {
    return route(core_, [&](LumraService& core) { return core.SCSIDriveList(request, reply); });
}

grpc::Status LumraPublicService::PhysicalDriveCreate(grpc::ServerContext*, const luapi::PhysicalDriveCreateRequest* request,
                                        luapi::PhysicalDriveCreateReply* reply) {
    return route(core_, [&](LumraService& core) {
        // The core takes a parameter message rather than the client's request, so one is built on
        // the stack. The request is const, which is why the device list is copied into it and not
        // moved.
        luapi::PhysicalDriveCreateParameter parameter;
        *parameter.mutable_nvme_devs() = request->nvme_devs();
        // Fields are carried over one at a time. A field added to the request message does not
        // reach the core until a matching line is added here.
        parameter.set_door_bell_forward(request->door_bell_forward());
        parameter.set_restricted_size(request->restricted_size());
        // Appends one -1 per device so that pd_ids has the same length as nvme_devs and entry i of
        // one goes with entry i of the other. Three devices give pd_ids -1, -1, -1; an empty
        // device list gives an empty pd_ids, and the core is still called.
        for (int i = 0; i < request->nvme_devs_size(); ++i) parameter.add_pd_ids(-1);
        // The core receives the address of a local, so the parameter is gone once this call
        // returns. The reply is the client's own message and is filled directly.
        return core.PhysicalDriveCreate(&parameter, reply);
    });
}

grpc::Status LumraPublicService::PhysicalDriveList(grpc::ServerContext*, const luapi::PhysicalDriveListRequest* request,
                                        luapi::PhysicalDriveListReply* reply) {
    return route(core_, [&](LumraService& core) { return core.PhysicalDriveList(request, reply); });
}

grpc::Status LumraPublicService::PhysicalDriveListID(grpc::ServerContext*, const luapi::PhysicalDriveListIDRequest* request,
                                        luapi::PhysicalDriveListIDReply* reply) {
    return route(core_, [&](LumraService& core) { return core.PhysicalDriveListID(request, reply); });
}

grpc::Status LumraPublicService::PhysicalDriveDescribe(grpc::ServerContext*, const luapi::PhysicalDriveDescribeRequest* request,
                                        luapi::PhysicalDriveDescribeReply* reply) {
    return route(core_, [&](LumraService& core) { return core.PhysicalDriveDescribe(request, reply); });
}

grpc::Status LumraPublicService::PhysicalDriveDelete(grpc::ServerContext*, const luapi::PhysicalDriveDeleteRequest* request,
                                        luapi::PhysicalDriveDeleteReply* reply) {
    return route(core_, [&](LumraService& core) {
        // As with creation, the core takes a parameter message of its own, and the id list is
        // copied because the request is const. An empty list is passed on as it is, and ids are
        // neither checked nor stripped of duplicates here.
        luapi::PhysicalDriveDeleteParameter parameter;
        *parameter.mutable_pd_ids() = request->pd_ids();
        // A client's delete reaches the core with replace set to false whatever the request holds.
        // Keep this line explicit, as it marks the call as a plain removal to a handler that also
        // accepts the other value.
        parameter.set_replace(false);
        return core.PhysicalDriveDelete(&parameter, reply);
    });
}

grpc::Status LumraPublicService::PhysicalDriveReplace(grpc::ServerContext*, const luapi::PhysicalDriveReplaceRequest* request,
                                        luapi::PhysicalDriveReplaceReply* reply) {
    // Replacing has its own core handler and is not composed here from a delete and a create. The
    // request goes through whole, and no replace flag is set at this level.
    return route(core_, [&](LumraService& core) { return core.PhysicalDriveReplace(request, reply); });
}

grpc::Status LumraPublicService::PhysicalDriveEdit(grpc::ServerContext*, const luapi::PhysicalDriveEditRequest* request,
                                        luapi::PhysicalDriveEditReply* reply) {
    return route(core_, [&](LumraService& core) { return core.PhysicalDriveEdit(request, reply); });
}

grpc::Status LumraPublicService::DriveGroupCreate(grpc::ServerContext*, const luapi::DriveGroupCreateRequest* request,
                                        luapi::DriveGroupCreateReply* reply) {
    // The whole request is forwarded by pointer, so a field added to the message becomes visible
    // to the core with no change here, unlike in PhysicalDriveCreate, where fields are copied by
    // hand.
    return route(core_, [&](LumraService& core) { return core.DriveGroupCreate(request, reply); });
}

grpc::Status LumraPublicService::DriveGroupEdit(grpc::ServerContext*, const luapi::DriveGroupEditRequest* request,
                                        luapi::DriveGroupEditReply* reply) {
    return route(core_, [&](LumraService& core) { return core.DriveGroupEdit(request, reply); });
}

grpc::Status LumraPublicService::DriveGroupList(grpc::ServerContext*, const luapi::DriveGroupListRequest* request,
                                        luapi::DriveGroupListReply* reply) {
    return route(core_, [&](LumraService& core) { return core.DriveGroupList(request, reply); });
}

grpc::Status LumraPublicService::DriveGroupListID(grpc::ServerContext*, const luapi::DriveGroupListIDRequest* request,
                                        luapi::DriveGroupListIDReply* reply) {
    // The ID variant forwards to its own handler with its own reply type, next to the fuller
    // DriveGroupList. The same pairing exists for physical and virtual drives, so a change to one
    // listing does not carry over to the other.
    return route(core_, [&](LumraService& core) { return core.DriveGroupListID(request, reply); });
}

grpc::Status LumraPublicService::DriveGroupDescribe(grpc::ServerContext*, const luapi::DriveGroupDescribeRequest* request,
                                        luapi::DriveGroupDescribeReply* reply) {
    return route(core_, [&](LumraService& core) { return core.DriveGroupDescribe(request, reply); });
}

grpc::Status LumraPublicService::DriveGroupDelete(grpc::ServerContext*, const luapi::DriveGroupDeleteRequest* request,
                                        luapi::DriveGroupDeleteReply* reply) {
    // No check is made here on whether the group is still in use. Whatever the core decides comes
    // back as the status.
    return route(core_, [&](LumraService& core) { return core.DriveGroupDelete(request, reply); });
}

// Parameter names are omitted because neither message is read. To make this call work, name them
// and go through route() as the other methods do; until then the answer does not depend on the
// request or on the core.
grpc::Status LumraPublicService::DGStartCopyback(grpc::ServerContext*, const luapi::DGCopybackRequest*, luapi::DGCopybackReply*) {
    return not_implemented();
}

// Takes the same message types as DGStartCopyback, so a field added to DGCopybackRequest for one
// of the two calls appears in both.
grpc::Status LumraPublicService::DGStopCopyback(grpc::ServerContext*, const luapi::DGCopybackRequest*, luapi::DGCopybackReply*) {
    return not_implemented();
}

grpc::Status LumraPublicService::VirtualDriveCreate(grpc::ServerContext*, const luapi::VirtualDriveCreateRequest* request,
                                        luapi::VirtualDriveCreateReply* reply) {
    // The third argument is the one ExtendedVirtualDriveCreate fills from force_clean. Fixing it
    // to false means a client of the public service cannot ask for a forced clean; only the
    // private service passes that choice on.
    return route(core_, [&](LumraService& core) { return core.VirtualDriveCreate(request, reply, false); });
}

grpc::Status LumraPublicService::VirtualDriveEdit(grpc::ServerContext*, const luapi::VirtualDriveEditRequest* request,
                                        luapi::VirtualDriveEditReply* reply) {
    return route(core_, [&](LumraService& core) { return core.VirtualDriveEdit(request, reply); });
}

grpc::Status LumraPublicService::VirtualDriveList(grpc::ServerContext*, const luapi::VirtualDriveListRequest* request,
                                        luapi::VirtualDriveListReply* reply) {
    return route(core_, [&](LumraService& core) { return core.VirtualDriveList(request, reply); });
}

grpc::Status LumraPublicService::VirtualDriveListID(grpc::ServerContext*, const luapi::VirtualDriveListIDRequest* request,
                                        luapi::VirtualDriveListIDReply* reply) {
    return route(core_, [&](LumraService& core) { return core.VirtualDriveListID(request, reply); });
}

grpc::Status LumraPublicService::VirtualDriveDescribe(grpc::ServerContext*, const luapi::VirtualDriveDescribeRequest* request,
                                        luapi::VirtualDriveDescribeReply* reply) {
    return route(core_, [&](LumraService& core) { return core.VirtualDriveDescribe(request, reply); });
}

grpc::Status LumraPublicService::VirtualDriveDelete(grpc::ServerContext*, const luapi::VirtualDriveDeleteRequest* request,
                                        luapi::VirtualDriveDeleteReply* reply) {
    return route(core_, [&](LumraService& core) { return core.VirtualDriveDelete(request, reply); });
}

grpc::Status LumraPublicService::NVMeoFTargetCreate(grpc::ServerContext*, const luapi::NVMeoFTargetCreateRequest* request,
                                        luapi::NVMeoFTargetCreateReply* reply) {
    // Creating a target and exporting it are separate calls with separate core handlers. Nothing
    // at this level checks that a target exists before NVMeoFTargetExport, or that it is
    // unexported before NVMeoFTargetDelete, so such ordering rules are left to the core.
    return route(core_, [&](LumraService& core) { return core.NVMeoFTargetCreate(request, reply); });
}

grpc::Status LumraPublicService::NVMeoFTargetDelete(grpc::ServerContext*, const luapi::NVMeoFTargetDeleteRequest* request,
                                        luapi::NVMeoFTargetDeleteReply* reply) {
    return route(core_, [&](LumraService& core) { return core.NVMeoFTargetDelete(request, reply); });
}

grpc::Status LumraPublicService::RemoteTargetConnect(grpc::ServerContext*, const luapi::RemoteTargetConnectRequest* request,
                                        luapi::RemoteTargetConnectReply* reply) {
    // The call occupies a gRPC server thread until the core handler returns, as does every routed
    // call. That matters here if connecting has to wait on the network.
    return route(core_, [&](LumraService& core) { return core.RemoteTargetConnect(request, reply); });
}

grpc::Status LumraPublicService::RemoteTargetDisconnect(grpc::ServerContext*, const luapi::RemoteTargetDisconnectRequest* request,
                                        luapi::RemoteTargetDisconnectReply* reply) {
    return route(core_, [&](LumraService& core) { return core.RemoteTargetDisconnect(request, reply); });
}

grpc::Status LumraPublicService::RemoteTargetList(grpc::ServerContext*, const luapi::RemoteTargetListRequest* request,
                                        luapi::RemoteTargetListReply* reply) {
    return route(core_, [&](LumraService& core) { return core.RemoteTargetList(request, reply); });
}

grpc::Status LumraPublicService::NVMeoFTargetExport(grpc::ServerContext*, const luapi::NVMeoFTargetExportRequest* request,
                                        luapi::NVMeoFTargetExportReply* reply) {
    return route(core_, [&](LumraService& core) { return core.NVMeoFTargetExport(request, reply); });
}

grpc::Status LumraPublicService::NVMeoFTargetUnexport(grpc::ServerContext*, const luapi::NVMeoFTargetUnexportRequest* request,
                                        luapi::NVMeoFTargetUnexportReply* reply) {
    return route(core_, [&](LumraService& core) { return core.NVMeoFTargetUnexport(request, reply); });
}

grpc::Status LumraPublicService::NVMeoFTargetList(grpc::ServerContext*, const luapi::NVMeoFTargetListRequest* request,
                                        luapi::NVMeoFTargetListReply* reply) {
    return route(core_, [&](LumraService& core) { return core.NVMeoFTargetList(request, reply); });
}

grpc::Status LumraPublicService::NVMeoFTargetDescribe(grpc::ServerContext*, const luapi::NVMeoFTargetDescribeRequest* request,
                                        luapi::NVMeoFTargetDescribeReply* reply) {
    return route(core_, [&](LumraService& core) { return core.NVMeoFTargetDescribe(request, reply); });
}

// This and the six other controller calls below answer 12 without looking at the request. The
// reply stays untouched, so a client must read the status and not take an empty list to mean that
// there are no controllers.
grpc::Status LumraPublicService::ControllerList(grpc::ServerContext*, const luapi::ControllerListRequest*, luapi::ControllerListReply*) {
    return not_implemented();
}

grpc::Status LumraPublicService::ControllerEnable(grpc::ServerContext*, const luapi::ControllerEnableRequest*, luapi::ControllerEnableReply*) {
    return not_implemented();
}

grpc::Status LumraPublicService::ControllerDisable(grpc::ServerContext*, const luapi::ControllerDisableRequest*, luapi::ControllerDisableReply*) {
    return not_implemented();
}

grpc::Status LumraPublicService::ControllerReplace(grpc::ServerContext*, const luapi::ControllerReplaceRequest*, luapi::ControllerReplaceReply*) {
    return not_implemented();
}

grpc::Status LumraPublicService::ControllerDelete(grpc::ServerContext*, const luapi::ControllerDeleteRequest*, luapi::ControllerDeleteReply*) {
    return not_implemented();
}

grpc::Status LumraPublicService::ControllerDescribe(grpc::ServerContext*, const luapi::ControllerDescribeRequest*, luapi::ControllerDescribeReply*) {
    return not_implemented();
}

grpc::Status LumraPublicService::ControllerScan(grpc::ServerContext*, const luapi::ControllerScanRequest*, luapi::ControllerScanReply*) {
    return not_implemented();
}

// Gives the same fixed answer as the controller calls, whatever the request holds and whether or
// not the core still exists.
grpc::Status LumraPublicService::MDDriveImport(grpc::ServerContext*, const luapi::MDDriveImportRequest*, luapi::MDDriveImportReply*) {
    return not_implemented();
}

grpc::Status LumraPublicService::EventList(grpc::ServerContext*, const luapi::EventListRequest* request,
                                        luapi::EventListReply* reply) {
    return route(core_, [&](LumraService& core) { return core.EventList(request, reply); });
}

// The reply is luapi::Void, shared with the CC and subscription calls, and not a type of its own.
// A field added to that message would show up in all of them.
grpc::Status LumraPublicService::EventDelete(grpc::ServerContext*, const luapi::EventDeleteRequest* request,
                                        luapi::Void* reply) {
    return route(core_, [&](LumraService& core) { return core.EventDelete(request, reply); });
}

grpc::Status LumraPublicService::EventJson(grpc::ServerContext*, const luapi::EventJsonRequest* request,
                                        luapi::EventJsonReply* reply) {
    return route(core_, [&](LumraService& core) { return core.EventJson(request, reply); });
}

grpc::Status LumraPublicService::CCSetScheduleMode(grpc::ServerContext*, const luapi::CCSetScheduleModeRequest* request,
                                        luapi::Void* reply) {
    return route(core_, [&](LumraService& core) { return core.CCSetScheduleMode(request, reply); });
}

grpc::Status LumraPublicService::CCSetPolicy(grpc::ServerContext*, const luapi::CCSetPolicyRequest* request,
                                        luapi::Void* reply) {
    return route(core_, [&](LumraService& core) { return core.CCSetPolicy(request, reply); });
}

grpc::Status LumraPublicService::CCSetExcludedDGs(grpc::ServerContext*, const luapi::CCSetExcludedDGsRequest* request,
                                        luapi::Void* reply) {
    return route(core_, [&](LumraService& core) { return core.CCSetExcludedDGs(request, reply); });
}

// Here Void is the request and the reply has its own type, the reverse of the CC setters above.
grpc::Status LumraPublicService::CCDescribe(grpc::ServerContext*, const luapi::Void* request,
                                        luapi::CCDescribeReply* reply) {
    return route(core_, [&](LumraService& core) { return core.CCDescribe(request, reply); });
}

grpc::Status LumraPublicService::CCStartManualTask(grpc::ServerContext*, const luapi::CCStartManualTaskRequest* request,
                                        luapi::Void* reply) {
    return route(core_, [&](LumraService& core) { return core.CCStartManualTask(request, reply); });
}

grpc::Status LumraPublicService::CCStopCurrentTask(grpc::ServerContext*, const luapi::Void* request,
                                        luapi::Void* reply) {
    // Request and reply share one type, so only the const on the request tells them apart. Keep
    // the order request, reply when forwarding.
    return route(core_, [&](LumraService& core) { return core.CCStopCurrentTask(request, reply); });
}

grpc::Status LumraPublicService::SubscriptionEnable(grpc::ServerContext*, const luapi::Void* request,
                                        luapi::Void* reply) {
    // The request is a Void, so it names no subscriber or topic; enabling and disabling are two
    // separate calls and not one call with a flag.
    return route(core_, [&](LumraService& core) { return core.SubscriptionEnable(request, reply); });
}

grpc::Status LumraPublicService::SubscriptionDisable(grpc::ServerContext*, const luapi::Void* request,
                                        luapi::Void* reply) {
    return route(core_, [&](LumraService& core) { return core.SubscriptionDisable(request, reply); });
}

grpc::Status LumraPrivateAPIService::Test(grpc::ServerContext*, const luapi::TestRequest* request,
                                            luapi::TestReply* reply) {
    // The private service uses the same route() helper, so its calls also answer 14 once the core
    // is gone. No extra check on the caller is made for being on the private service.
    return route(core_, [&](LumraService& core) { return core.Test(request, reply); });
}

grpc::Status LumraPrivateAPIService::ExtendedVersion(grpc::ServerContext*, const luapi::ExtendedVersionRequest* request,
                                            luapi::ExtendedVersionReply* reply) {
    return route(core_, [&](LumraService& core) { return core.ExtendedVersion(request, reply); });
}

// Runs the ordinary virtual drive creation with one extra choice, force_clean. It translates the
// extended request to the plain one, calls the core handler that the public service also uses, and
// translates the reply back, so both routes share one creation path in the core.
grpc::Status LumraPrivateAPIService::ExtendedVirtualDriveCreate(grpc::ServerContext*, const luapi::ExtendedVirtualDriveCreateRequest* request,
                                            luapi::ExtendedVirtualDriveCreateReply* reply) {
    return route(core_, [&](LumraService& core) {
        // The two request types are unrelated to C++ even where their fields match, so each field
        // is copied by name. A field added to VirtualDriveCreateRequest stays at its default on
        // this path until it is also set here.
        luapi::VirtualDriveCreateRequest inner;
        inner.set_name(request->name());
        inner.set_dg_id(request->dg_id());
        // Both size and all_size are passed on as sent. No choice between them is made here, so a
        // request that fills in both leaves it to the core to decide which one counts.
        inner.set_size(request->size());
        inner.set_all_size(request->all_size());
        inner.set_description(request->description());
        // The core writes a plain reply, which cannot be the extended one gRPC supplied, so a
        // local one receives the result first.
        luapi::VirtualDriveCreateReply inner_reply;
        // force_clean travels as a separate argument because the plain request built above does
        // not carry it. The status is kept in a variable since the reply still has to be copied
        // before returning.
        grpc::Status status = core.VirtualDriveCreate(&inner, &inner_reply, request->force_clean());
        // The id and uuid are copied whatever the status. If the core failed before filling them
        // in, they carry the defaults of a fresh message; this does not mislead the client,
        // because gRPC sends no reply message for a unary call that ends in an error.
        reply->set_vd_id(inner_reply.vd_id());
        reply->set_vd_uuid(inner_reply.vd_uuid());
        return status;
    });
}

}  // namespace lumra
