// The read calls of drives and groups beside long waits. A change that waits for the driver
// (a VD stop waits for the VD's requests) or for the drives (a kick's cycle waits for member
// commands up to their time-out) keeps service_mutex for that long. At the start of such a
// wait the replies of every drive and group are taken under the mutex and published; read
// calls that cannot have the mutex meanwhile answer from them, so that they see the state as
// the change found it, never a half-made one, and none waits for the change to end.
#include <chrono>
#include <set>

#include "handler_frame.h"
#include "service.h"

namespace lumra {

namespace {

// A read call that finds the mutex taken by a short change looks again this often: the changes
// do not signal their end, only the reads do.
constexpr auto kRetryLock = std::chrono::milliseconds(1);
// How long a wait runs before the read calls answer from its view.
constexpr auto kViewAfter = std::chrono::milliseconds(500);

}  // namespace

grpc::Status LumraService::read_call(
    const std::function<grpc::Status()>& live,
    const std::function<grpc::Status(const ServiceReadView&)>& from_view) {
    std::unique_lock<std::mutex> lock(service_mutex, std::try_to_lock);
    std::shared_ptr<const ServiceReadView> view;
    if (!lock.owns_lock()) {
        std::unique_lock<std::mutex> gate(read_view_mutex);
        ++readers_waiting;
        while (!lock.try_lock()) {
            if (read_view && std::chrono::steady_clock::now() >= read_view->answers_from) {
                view = read_view;
                break;
            }
            read_view_changed.wait_for(gate, kRetryLock);
        }
        --readers_waiting;
    }
    if (view) return from_view(*view);
    const grpc::Status status = live();
    lock.unlock();
    if (readers_waiting.load() != 0) {
        // Taken and left so that a reader between its look at the mutex and its wait hears it.
        { std::lock_guard<std::mutex> gate(read_view_mutex); }
        read_view_changed.notify_all();
    }
    return status;
}

void LumraService::begin_long_wait() {
    if (long_waits++ != 0) return;
    std::shared_ptr<const ServiceReadView> view = build_read_view();
    {
        std::lock_guard<std::mutex> gate(read_view_mutex);
        read_view = std::move(view);
    }
    read_view_changed.notify_all();
}

void LumraService::end_long_wait() {
    if (--long_waits != 0) return;
    std::lock_guard<std::mutex> gate(read_view_mutex);
    read_view.reset();
}

std::shared_ptr<const ServiceReadView> LumraService::build_read_view() {
    auto view = std::make_shared<ServiceReadView>();
    view->answers_from = std::chrono::steady_clock::now() + kViewAfter;
    view->gate = activation_status();
    if (!view->gate.ok()) return view;
    luapi::PhysicalDriveListRequest every_drive;
    every_drive.set_all(true);
    list_drives(&every_drive, &view->drives);
    for (const auto& row : view->drives.physical_drives()) {
        luapi::PhysicalDriveDescribeRequest request;
        request.set_pd_id(row.pd_id());
        luapi::PhysicalDriveDescribeReply detail;
        if (describe_drive(&request, &detail).ok())
            view->drive_details[row.pd_id()] = std::move(detail);
    }
    luapi::DriveGroupListRequest every_group;
    every_group.set_all(true);
    list_groups(&every_group, &view->groups);
    for (const auto& [dg_id, group] : dg_map) {
        (void)group;
        view->dg_ids.push_back(dg_id);
        luapi::DriveGroupDescribeRequest request;
        request.set_dg_id(dg_id);
        describe_group(&request, &view->group_details[dg_id]);
    }
    return view;
}

grpc::Status ServiceReadView::list_drives(const luapi::PhysicalDriveListRequest& request,
                                          luapi::PhysicalDriveListReply* reply) const {
    if (!gate.ok()) return gate;
    if (!request.all() && !request.free() && group_details.count(request.dg_id()) == 0)
        return grpc::Status(grpc::StatusCode::NOT_FOUND,
                            "DG" + std::to_string(request.dg_id()) + " not found");
    for (const auto& row : drives.physical_drives()) {
        const bool listed =
            request.all() || (request.free() && row.dg_id() < 0) || row.dg_id() == request.dg_id();
        if (listed) *reply->add_physical_drives() = row;
    }
    return grpc::Status::OK;
}

grpc::Status ServiceReadView::list_drive_ids(luapi::PhysicalDriveListIDReply* reply) const {
    if (!gate.ok()) return gate;
    for (const auto& row : drives.physical_drives())
        reply->add_pd_ids(static_cast<uint32_t>(row.pd_id()));
    return grpc::Status::OK;
}

grpc::Status ServiceReadView::describe_drive(const luapi::PhysicalDriveDescribeRequest& request,
                                             luapi::PhysicalDriveDescribeReply* reply) const {
    if (!gate.ok()) return gate;
    auto found = drive_details.find(request.pd_id());
    if (found == drive_details.end())
        return grpc::Status(grpc::StatusCode::NOT_FOUND,
                            "PD" + std::to_string(request.pd_id()) + " not found");
    *reply = found->second;
    return grpc::Status::OK;
}

grpc::Status ServiceReadView::list_groups(const luapi::DriveGroupListRequest& request,
                                          luapi::DriveGroupListReply* reply) const {
    if (!gate.ok()) return gate;
    const std::set<int32_t> wanted(request.dg_ids().begin(), request.dg_ids().end());
    if (!request.all()) {
        for (const int32_t dg_id : request.dg_ids())
            if (!group_details.count(dg_id))
                return HandlerError(grpc::StatusCode::NOT_FOUND, "ListDG: ", spdlog::level::warn)
                       << "DG" << dg_id << " not found";
    }
    for (int i = 0; i < groups.drive_groups_size(); ++i) {
        if (!request.all() && !wanted.count(dg_ids[static_cast<size_t>(i)])) continue;
        *reply->add_drive_groups() = groups.drive_groups(i);
    }
    return grpc::Status::OK;
}

grpc::Status ServiceReadView::list_group_ids(luapi::DriveGroupListIDReply* reply) const {
    if (!gate.ok()) return gate;
    for (const int32_t dg_id : dg_ids) reply->add_dg_ids(dg_id);
    return grpc::Status::OK;
}

grpc::Status ServiceReadView::describe_group(const luapi::DriveGroupDescribeRequest& request,
                                             luapi::DriveGroupDescribeReply* reply) const {
    if (!gate.ok()) return gate;
    auto found = group_details.find(request.dg_id());
    if (found == group_details.end())
        return HandlerError(grpc::StatusCode::NOT_FOUND,
                            "DriveGroupDescribe: ", spdlog::level::warn)
               << "DG" << request.dg_id() << " not found";
    *reply = found->second;
    return grpc::Status::OK;
}

}  // namespace lumra
