/*
 * Asks the service for id and path lists and returns them as plain string vectors. Each query
 * takes the shared client, sets a deadline on a fresh call context, makes one blocking call and
 * converts the reply. An empty vector can therefore mean either that nothing exists or that the
 * query failed, and callers cannot tell which. The other helpers make no call: one removes failed
 * ids from a list, the other builds the path of the server binary.
 */
#include "internal/luapi/listing.h"

#include <algorithm>

#include "internal/luapi/connection.h"
#include "internal/winsys/winsys.h"

namespace lumractl::api {
namespace {

// Keeps the reply's order and repeats, without sorting: ids 3, 1 become "3", "1".
template <typename Ids>
std::vector<std::string> decimal(const Ids& ids) {
    std::vector<std::string> out;
    for (auto id : ids) out.push_back(std::to_string(id));
    return out;
}

}  // namespace

std::vector<std::string> GetExistPDIDs() {
    LumraAPIClient* client = GetAPIClient();
    if (client == nullptr) return {};
    grpc::ClientContext context;
    // Must come before the call, since a gRPC context without a deadline may wait forever on a
    // service that does not answer.
    set_call_deadline(context);
    ::luapi::PhysicalDriveListIDRequest request;
    ::luapi::PhysicalDriveListIDReply reply;
    if (!client->pub().PhysicalDriveListID(&context, request, &reply).ok()) return {};
    return decimal(reply.pd_ids());
}

std::vector<std::string> GetExistDGIDs() {
    LumraAPIClient* client = GetAPIClient();
    if (client == nullptr) return {};
    grpc::ClientContext context;
    set_call_deadline(context);
    ::luapi::DriveGroupListIDRequest request;
    ::luapi::DriveGroupListIDReply reply;
    if (!client->pub().DriveGroupListID(&context, request, &reply).ok()) return {};
    return decimal(reply.dg_ids());
}

std::vector<std::string> GetExistVDIDs(std::uint32_t dg_id) {
    LumraAPIClient* client = GetAPIClient();
    if (client == nullptr) return {};
    grpc::ClientContext context;
    set_call_deadline(context);
    ::luapi::VirtualDriveListIDRequest request;
    request.set_dg_id(dg_id);
    ::luapi::VirtualDriveListIDReply reply;
    if (!client->pub().VirtualDriveListID(&context, request, &reply).ok()) return {};
    return decimal(reply.vd_ids());
}

std::vector<std::string> GetAvailableNVMes() {
    LumraAPIClient* client = GetAPIClient();
    if (client == nullptr) return {};
    grpc::ClientContext context;
    set_call_deadline(context);
    ::luapi::NVMeDriveListPathRequest request;
    ::luapi::NVMeDriveListPathReply reply;
    if (!client->pub().NVMeDriveListPath(&context, request, &reply).ok()) return {};
    // Copies the strings out, because the reply that owns them ends with this function.
    return {reply.nvme_paths().begin(), reply.nvme_paths().end()};
}

std::vector<std::uint32_t> FilterFailedIds(
    const std::vector<std::uint32_t>& ids,
    const google::protobuf::RepeatedPtrField<::luapi::FailedIDStatus>& failed) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t id : ids) {
        // Scans the whole failure list for each id, so the cost is the product of both lengths. An
        // entry in failed that matches no id has no effect.
        bool is_failed =
            std::any_of(failed.begin(), failed.end(),
                        [id](const ::luapi::FailedIDStatus& f) { return f.id() == id; });
        if (!is_failed) out.push_back(id);
    }
    return out;
}

std::string LumraServerBin() {
    return winsys::get_env("ProgramFiles").value_or("") + "\\Vantorix\\bin\\lumra_server.exe";
}

}  // namespace lumractl::api
