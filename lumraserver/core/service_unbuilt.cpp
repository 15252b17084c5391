// Handlers whose calls this build does not serve yet. Each answers 12 and says so in the log,
// so that a client never mistakes a missing handler for a change that was made.
#include "service.h"

#include "lumraserver/platform/logger.h"

namespace lumra {

namespace {

grpc::Status unbuilt(const char* call) {
    log()->warn("{}: not served by this build", call);
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "This method is not implemented yet");
}

}  // namespace

grpc::Status LumraService::EventList(const luapi::EventListRequest*, luapi::EventListReply*) { return unbuilt("EventList"); }
grpc::Status LumraService::EventDelete(const luapi::EventDeleteRequest*, luapi::Void*) { return unbuilt("EventDelete"); }
grpc::Status LumraService::EventJson(const luapi::EventJsonRequest*, luapi::EventJsonReply*) { return unbuilt("EventJson"); }
grpc::Status LumraService::CCSetScheduleMode(const luapi::CCSetScheduleModeRequest*, luapi::Void*) { return unbuilt("CCSetScheduleMode"); }
grpc::Status LumraService::CCSetPolicy(const luapi::CCSetPolicyRequest*, luapi::Void*) { return unbuilt("CCSetPolicy"); }
grpc::Status LumraService::CCSetExcludedDGs(const luapi::CCSetExcludedDGsRequest*, luapi::Void*) { return unbuilt("CCSetExcludedDGs"); }
grpc::Status LumraService::CCDescribe(const luapi::Void*, luapi::CCDescribeReply*) { return unbuilt("CCDescribe"); }
grpc::Status LumraService::CCStartManualTask(const luapi::CCStartManualTaskRequest*, luapi::Void*) { return unbuilt("CCStartManualTask"); }
grpc::Status LumraService::CCStopCurrentTask(const luapi::Void*, luapi::Void*) { return unbuilt("CCStopCurrentTask"); }

}  // namespace lumra
