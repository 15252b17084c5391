// The routers between the gRPC server and the service core: each management call of the
// public and the private service goes to the LumraService handler of the same name. They hold
// the core weakly: once it is gone every routed call answers 14 "server is closing".
#pragma once

#include <memory>

#include "lumraapi_private_service.grpc.pb.h"
#include "lumraapi_public_service.grpc.pb.h"

namespace lumra {

// A forward declaration is enough because a weak_ptr member may point to an incomplete type. It
// keeps service.h out of this header; only the source file, which calls the core's members, needs
// the full definition.
class LumraService;

// Derives from the generated synchronous service, so gRPC calls these methods on its own threads,
// possibly several at once on one instance. A server does not take ownership of a registered
// service, so this object must outlive the server that uses it.
class LumraPublicService : public luapi::LumraAPIPublic::Service {
  public:
    // The pointer is taken by value and moved into place, which avoids a second change to the
    // reference count. An empty weak_ptr is accepted: construction succeeds and each routed call
    // then answers 14.
    explicit LumraPublicService(std::weak_ptr<LumraService> core) : core_(std::move(core)) {}

    // Keep override on these declarations. If a generated signature changes, the compiler then
    // rejects the mismatch; without it the method would merely hide the base one, and clients
    // would get the base's UNIMPLEMENTED answer.
    grpc::Status Version(grpc::ServerContext* context, const luapi::VersionRequest* request,
        luapi::VersionReply* reply) override;
    grpc::Status Ping(grpc::ServerContext* context, const luapi::PingRequest* request,
        luapi::PingReply* reply) override;
    // A separate call from Ping with its own reply type. Both need the core, so neither can report
    // on a server whose core has gone; the client sees the status code instead.
    grpc::Status ServiceStatus(grpc::ServerContext* context, const luapi::ServiceStatusRequest* request,
        luapi::ServiceStatusReply* reply) override;
    grpc::Status ConfigEdit(grpc::ServerContext* context, const luapi::ConfigEditRequest* request,
        luapi::ConfigEditReply* reply) override;
    grpc::Status ConfigDescribe(grpc::ServerContext* context, const luapi::ConfigDescribeRequest* request,
        luapi::ConfigDescribeReply* reply) override;
    grpc::Status ConfigDelete(grpc::ServerContext* context, const luapi::ConfigDeleteRequest* request,
        luapi::ConfigDeleteReply* reply) override;
    grpc::Status NVMeDriveList(grpc::ServerContext* context, const luapi::NVMeDriveListRequest* request,
        luapi::NVMeDriveListReply* reply) override;
    grpc::Status NVMeDriveListPath(grpc::ServerContext* context, const luapi::NVMeDriveListPathRequest* request,
        luapi::NVMeDriveListPathReply* reply) override;
    grpc::Status SCSIDriveList(grpc::ServerContext* context, const luapi::SCSIDriveListRequest* request,
        luapi::SCSIDriveListReply* reply) override;
    // Not a straight pass-through: the definition builds a PhysicalDriveCreateParameter with one
    // pd_ids entry of -1 per device. Changes to the request message need a matching change there.
    grpc::Status PhysicalDriveCreate(grpc::ServerContext* context, const luapi::PhysicalDriveCreateRequest* request,
        luapi::PhysicalDriveCreateReply* reply) override;
    grpc::Status PhysicalDriveList(grpc::ServerContext* context, const luapi::PhysicalDriveListRequest* request,
        luapi::PhysicalDriveListReply* reply) override;
    grpc::Status PhysicalDriveListID(grpc::ServerContext* context, const luapi::PhysicalDriveListIDRequest* request,
        luapi::PhysicalDriveListIDReply* reply) override;
    grpc::Status PhysicalDriveDescribe(grpc::ServerContext* context, const luapi::PhysicalDriveDescribeRequest* request,
        luapi::PhysicalDriveDescribeReply* reply) override;
    // Also translated, to a PhysicalDriveDeleteParameter whose replace flag is fixed to false. The
    // caller's ids are copied over unchanged.
    grpc::Status PhysicalDriveDelete(grpc::ServerContext* context, const luapi::PhysicalDriveDeleteRequest* request,
        luapi::PhysicalDriveDeleteReply* reply) override;
    grpc::Status PhysicalDriveReplace(grpc::ServerContext* context, const luapi::PhysicalDriveReplaceRequest* request,
        luapi::PhysicalDriveReplaceReply* reply) override;
    grpc::Status PhysicalDriveEdit(grpc::ServerContext* context, const luapi::PhysicalDriveEditRequest* request,
        luapi::PhysicalDriveEditReply* reply) override;
    grpc::Status DriveGroupCreate(grpc::ServerContext* context, const luapi::DriveGroupCreateRequest* request,
        luapi::DriveGroupCreateReply* reply) override;
    grpc::Status DriveGroupEdit(grpc::ServerContext* context, const luapi::DriveGroupEditRequest* request,
        luapi::DriveGroupEditReply* reply) override;
    grpc::Status DriveGroupList(grpc::ServerContext* context, const luapi::DriveGroupListRequest* request,
        luapi::DriveGroupListReply* reply) override;
    grpc::Status DriveGroupListID(grpc::ServerContext* context, const luapi::DriveGroupListIDRequest* request,
        luapi::DriveGroupListIDReply* reply) override;
    grpc::Status DriveGroupDescribe(grpc::ServerContext* context, const luapi::DriveGroupDescribeRequest* request,
        luapi::DriveGroupDescribeReply* reply) override;
    grpc::Status DriveGroupDelete(grpc::ServerContext* context, const luapi::DriveGroupDeleteRequest* request,
        luapi::DriveGroupDeleteReply* reply) override;
    // Overridden although it has no working body yet: both copyback calls return UNIMPLEMENTED
    // with a readable message in place of the empty one from the generated base.
    grpc::Status DGStartCopyback(grpc::ServerContext* context, const luapi::DGCopybackRequest* request,
        luapi::DGCopybackReply* reply) override;
    grpc::Status DGStopCopyback(grpc::ServerContext* context, const luapi::DGCopybackRequest* request,
        luapi::DGCopybackReply* reply) override;
    // Calls the core handler with its extra third argument set to false. The extended create in
    // the private service reaches the same handler, so a change to that handler's signature
    // affects both classes.
    grpc::Status VirtualDriveCreate(grpc::ServerContext* context, const luapi::VirtualDriveCreateRequest* request,
        luapi::VirtualDriveCreateReply* reply) override;
    grpc::Status VirtualDriveEdit(grpc::ServerContext* context, const luapi::VirtualDriveEditRequest* request,
        luapi::VirtualDriveEditReply* reply) override;
    grpc::Status VirtualDriveList(grpc::ServerContext* context, const luapi::VirtualDriveListRequest* request,
        luapi::VirtualDriveListReply* reply) override;
    grpc::Status VirtualDriveListID(grpc::ServerContext* context, const luapi::VirtualDriveListIDRequest* request,
        luapi::VirtualDriveListIDReply* reply) override;
    grpc::Status VirtualDriveDescribe(grpc::ServerContext* context, const luapi::VirtualDriveDescribeRequest* request,
        luapi::VirtualDriveDescribeReply* reply) override;
    grpc::Status VirtualDriveDelete(grpc::ServerContext* context, const luapi::VirtualDriveDeleteRequest* request,
        luapi::VirtualDriveDeleteReply* reply) override;
    grpc::Status NVMeoFTargetCreate(grpc::ServerContext* context, const luapi::NVMeoFTargetCreateRequest* request,
        luapi::NVMeoFTargetCreateReply* reply) override;
    grpc::Status NVMeoFTargetDelete(grpc::ServerContext* context, const luapi::NVMeoFTargetDeleteRequest* request,
        luapi::NVMeoFTargetDeleteReply* reply) override;
    // Despite the similar subject, the RemoteTarget calls use their own message types and core
    // handlers, apart from the NVMeoFTarget ones around them.
    grpc::Status RemoteTargetConnect(grpc::ServerContext* context, const luapi::RemoteTargetConnectRequest* request,
        luapi::RemoteTargetConnectReply* reply) override;
    grpc::Status RemoteTargetDisconnect(grpc::ServerContext* context, const luapi::RemoteTargetDisconnectRequest* request,
        luapi::RemoteTargetDisconnectReply* reply) override;
    grpc::Status RemoteTargetList(grpc::ServerContext* context, const luapi::RemoteTargetListRequest* request,
        luapi::RemoteTargetListReply* reply) override;
    grpc::Status NVMeoFTargetExport(grpc::ServerContext* context, const luapi::NVMeoFTargetExportRequest* request,
        luapi::NVMeoFTargetExportReply* reply) override;
    grpc::Status NVMeoFTargetUnexport(grpc::ServerContext* context, const luapi::NVMeoFTargetUnexportRequest* request,
        luapi::NVMeoFTargetUnexportReply* reply) override;
    grpc::Status NVMeoFTargetList(grpc::ServerContext* context, const luapi::NVMeoFTargetListRequest* request,
        luapi::NVMeoFTargetListReply* reply) override;
    grpc::Status NVMeoFTargetDescribe(grpc::ServerContext* context, const luapi::NVMeoFTargetDescribeRequest* request,
        luapi::NVMeoFTargetDescribeReply* reply) override;
    // From here through MDDriveImport the methods return a fixed UNIMPLEMENTED status and never
    // lock core_. They keep answering that way even after the core is gone.
    grpc::Status ControllerList(grpc::ServerContext* context, const luapi::ControllerListRequest* request,
        luapi::ControllerListReply* reply) override;
    grpc::Status ControllerEnable(grpc::ServerContext* context, const luapi::ControllerEnableRequest* request,
        luapi::ControllerEnableReply* reply) override;
    grpc::Status ControllerDisable(grpc::ServerContext* context, const luapi::ControllerDisableRequest* request,
        luapi::ControllerDisableReply* reply) override;
    grpc::Status ControllerReplace(grpc::ServerContext* context, const luapi::ControllerReplaceRequest* request,
        luapi::ControllerReplaceReply* reply) override;
    grpc::Status ControllerDelete(grpc::ServerContext* context, const luapi::ControllerDeleteRequest* request,
        luapi::ControllerDeleteReply* reply) override;
    grpc::Status ControllerDescribe(grpc::ServerContext* context, const luapi::ControllerDescribeRequest* request,
        luapi::ControllerDescribeReply* reply) override;
    grpc::Status ControllerScan(grpc::ServerContext* context, const luapi::ControllerScanRequest* request,
        luapi::ControllerScanReply* reply) override;
    grpc::Status MDDriveImport(grpc::ServerContext* context, const luapi::MDDriveImportRequest* request,
        luapi::MDDriveImportReply* reply) override;
    grpc::Status EventList(grpc::ServerContext* context, const luapi::EventListRequest* request,
        luapi::EventListReply* reply) override;
    // Returns a luapi::Void, so there is no specific reply type to extend if the call ever needs
    // to report more, such as how many events were removed. That would take a change to the
    // service definition.
    grpc::Status EventDelete(grpc::ServerContext* context, const luapi::EventDeleteRequest* request,
        luapi::Void* reply) override;
    grpc::Status EventJson(grpc::ServerContext* context, const luapi::EventJsonRequest* request,
        luapi::EventJsonReply* reply) override;
    grpc::Status CCSetScheduleMode(grpc::ServerContext* context, const luapi::CCSetScheduleModeRequest* request,
        luapi::Void* reply) override;
    grpc::Status CCSetPolicy(grpc::ServerContext* context, const luapi::CCSetPolicyRequest* request,
        luapi::Void* reply) override;
    grpc::Status CCSetExcludedDGs(grpc::ServerContext* context, const luapi::CCSetExcludedDGsRequest* request,
        luapi::Void* reply) override;
    // Takes a Void request, so the caller cannot narrow what is described.
    grpc::Status CCDescribe(grpc::ServerContext* context, const luapi::Void* request,
        luapi::CCDescribeReply* reply) override;
    grpc::Status CCStartManualTask(grpc::ServerContext* context, const luapi::CCStartManualTaskRequest* request,
        luapi::Void* reply) override;
    // The request is a Void and therefore names no task. Which task counts as current is settled
    // in the core when the call arrives, so a task that ends just before may make the call apply
    // to a different state than the client saw.
    grpc::Status CCStopCurrentTask(grpc::ServerContext* context, const luapi::Void* request,
        luapi::Void* reply) override;
    grpc::Status SubscriptionEnable(grpc::ServerContext* context, const luapi::Void* request,
        luapi::Void* reply) override;
    grpc::Status SubscriptionDisable(grpc::ServerContext* context, const luapi::Void* request,
        luapi::Void* reply) override;

  private:
    // Holding the core weakly means this object does not keep it alive between calls; only a call
    // in progress does. The pointer is set in the constructor and afterwards only locked, so
    // concurrent handlers need no mutex for it. Code that reassigned it while the server is
    // running would create a data race.
    std::weak_ptr<LumraService> core_;
};

// A separate gRPC service with its own generated base, so it has to be registered with a server on
// its own. It shares no base or state with the public class except that both may point to the same
// core.
class LumraPrivateAPIService : public luapi::LumraAPIPrivate::Service {
  public:
    // Works as in the public class. Pass both services a pointer to the same core if they are to
    // act on the same drives and groups.
    explicit LumraPrivateAPIService(std::weak_ptr<LumraService> core) : core_(std::move(core)) {}

    grpc::Status Test(grpc::ServerContext* context, const luapi::TestRequest* request,
        luapi::TestReply* reply) override;
    grpc::Status ExtendedVersion(grpc::ServerContext* context, const luapi::ExtendedVersionRequest* request,
        luapi::ExtendedVersionReply* reply) override;
    // The one private call that translates its messages: it builds a plain
    // VirtualDriveCreateRequest, passes force_clean beside it, and copies the new drive's id and
    // uuid back into the extended reply.
    grpc::Status ExtendedVirtualDriveCreate(grpc::ServerContext* context, const luapi::ExtendedVirtualDriveCreateRequest* request,
        luapi::ExtendedVirtualDriveCreateReply* reply) override;

  private:
    // Locked afresh for each call, so the two services may see the core disappear at slightly
    // different moments during shutdown, with one call still running while the next is refused.
    std::weak_ptr<LumraService> core_;
};

}  // namespace lumra
