// The virtual-drive handlers: create a VD at the end of its group's used space, delete VDs from
// the last one down, list and describe them, and attach or remove a stripe cache.
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include "config_store.h"
#include "event_db.h"
#include "handler_frame.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/platform/echoed_input.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/scsi_query.h"
#include "lumraserver/platform/volumes.h"
#include "service.h"

namespace lumra {

namespace {

// A group that already holds 8 VDs refuses the next one, whatever space it has left.
constexpr size_t kMaxVdsPerGroup = 8;
// 1073741824 bytes: a disk of exactly this size is accepted as a stripe cache, one byte less is
// refused.
constexpr uint64_t kMinStripeCacheBytes = 1ull << 30;
// These prefixes go to HandlerError next to a log level and do not show up in the text of the
// answer, which starts with the message itself, such as "DG0/VD1 not created: ...".
constexpr const char* kCreatePrefix = "CreateVD: ";
constexpr const char* kDeletePrefix = "DeleteVD: ";
constexpr const char* kDescribePrefix = "VirtualDriveDescribe: ";
constexpr const char* kEditPrefix = "EditVD: ";
constexpr const char* kEditPrefixSpaced = "Edit VD: ";

// Tells whether a group state still lets a VD take part in stripe caching. VirtualDriveEdit asks
// it for both the VD and its future cache, and VirtualDriveDelete uses it to decide whether a
// cache VD is stopped before it is detached. A state not listed here, a newly added one included,
// counts as inactive.
bool active_state(uint32_t state) {
    switch (state) {
        case luapi::DGS_OPTIMAL:
        case luapi::DGS_DEGRADED:
        case luapi::DGS_PARTIALLY_DEGRADED:
        case luapi::DGS_RECOVERY:
        case luapi::DGS_INIT:
        case luapi::DGS_RESYNC:
        case luapi::DGS_RESCUE:
            return true;
        default:
            return false;
    }
}

// Gives the form used in the answers, so group 0 and VD 1 become "DG0/VD1".
std::string vd_name(int32_t dg_id, int32_t vd_id) {
    return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id);
}

// VD vd_id of group dg_id; nullptr, with *refusal NOT_FOUND naming the group or the VD that
// is not there, when either is missing.
LumraVirtualDrive* find_vd(const std::map<int32_t, std::shared_ptr<LumraDriveGroup>>& dg_map,
                           int32_t dg_id, int32_t vd_id, const char* prefix,
                           grpc::Status* refusal) {
    auto found = dg_map.find(dg_id);
    if (found == dg_map.end()) {
        *refusal = HandlerError(grpc::StatusCode::NOT_FOUND, prefix, spdlog::level::warn)
                   << "DG" << dg_id << " not found";
        return nullptr;
    }
    // The pointer leads to the VD the group itself holds, so it is good only while the caller
    // keeps service_mutex and the VD is not deleted.
    LumraVirtualDrive* vd = found->second->find_vd(vd_id);
    if (!vd) {
        *refusal = HandlerError(grpc::StatusCode::NOT_FOUND, prefix, spdlog::level::warn)
                   << vd_name(found->first, vd_id) << " not found";
    }
    return vd;
}

}  // namespace

// Works in steps that can each be taken back: check the space, add the configuration record, build
// the VD from it, start it, save. A failure to build or to save undoes the earlier steps in
// reverse, and the reply is filled only once the save went through.
grpc::Status LumraService::VirtualDriveCreate(const luapi::VirtualDriveCreateRequest* request,
                                              luapi::VirtualDriveCreateReply* reply,
                                              bool force_clean) {
    // Held to the end of the call, since the group, its VDs and the configuration are read and
    // changed through plain references and pointers below.
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    const int32_t dg_id = request->dg_id();
    auto found = dg_map.find(dg_id);
    if (found == dg_map.end())
        return HandlerError(grpc::StatusCode::NOT_FOUND, kCreatePrefix, spdlog::level::err)
               << "DG" << dg_id << " not found";
    LumraDriveGroup& group = *found->second;
    if (group.vds.size() >= kMaxVdsPerGroup)
        return HandlerError(grpc::StatusCode::RESOURCE_EXHAUSTED, kCreatePrefix, spdlog::level::err)
               << "DG" << dg_id << ": Exceed max VD number " << kMaxVdsPerGroup;

    // Counted in blocks of 4096 bytes, as free_blocks and used_blocks are, while the request gives
    // its size in bytes.
    uint64_t blocks = 0;
    // A size of 0 without all_size does not mean "whatever is free": blocks stays 0 and the call
    // is refused as for a full group.
    if (request->all_size() || request->size() == 0) {
        blocks = request->all_size() ? group.free_blocks : 0;
        if (blocks == 0)
            return HandlerError(grpc::StatusCode::RESOURCE_EXHAUSTED, kCreatePrefix,
                                spdlog::level::err)
                   << "DG" << dg_id << ": No enough size, free = 0";
    } else {
        // A size whose rounding up would wrap around is more than any group holds.
        const uint64_t unit = static_cast<uint64_t>(std::max(group.data_drive_count(), 1)) * 4096;
        // Rounding up to a whole unit can add at most unit - 1 bytes. With 4 data drives a unit is
        // 16384 bytes, so the largest size that still fits in 64 bits is 2^64 - 16384; anything
        // above is refused without calling align_vd_size, whose wrapped result could look small
        // enough to pass.
        const bool wraps = request->size() > std::numeric_limits<uint64_t>::max() - (unit - 1);
        if (!wraps) blocks = group.align_vd_size(request->size());
        // The comparison uses the rounded block count, while "need" in the text repeats the bytes
        // as they were asked for and "free" is turned back into bytes.
        if (wraps || blocks > group.free_blocks)
            return HandlerError(grpc::StatusCode::RESOURCE_EXHAUSTED, kCreatePrefix,
                                spdlog::level::err)
                   << "DG" << dg_id << ": No enough size, free = " << group.free_blocks * 4096
                   << ", need = " << request->size();
    }

    // The record comes before the live VD because it supplies the number and uuid the VD is built
    // from. Starting at used_blocks relies on the space behind the last VD being one free stretch,
    // which VirtualDriveDelete keeps true by taking away just the last VD.
    const luapi::VirtualDriveConfig* added =
        config_store->add_vd_config(group, group.used_blocks, blocks);
    if (!added) {
        log()->error("{}DG{} has no configuration record", kCreatePrefix, dg_id);
        return grpc::Status(grpc::StatusCode::INTERNAL, "");
    }
    // A copy, because added points into the configuration: the undo paths below remove that entry
    // and still need its number afterwards.
    const luapi::VirtualDriveConfig record = *added;
    LumraVirtualDrive* vd = group.create_vd(record);
    // Without a live VD the record must go too, or the next save would write a VD that the service
    // does not have.
    if (!vd) {
        config_store->remove_vd_config(dg_id, record.vd_id());
        return grpc::Status(grpc::StatusCode::INTERNAL, "");
    }
    const int32_t index = vd_kernel_index(dg_id, record.vd_id());
    // Entered before the VD is started, so the actions are already waiting when its disk turns up.
    PendingDiskActions& actions = pending_disk_actions()[index];
    actions.enable_write_cache = true;
    actions.clean_layout = force_clean;
    // A start that fails does not end the call: the VD stays and is saved, but its layout is no
    // longer to be cleaned.
    if (vd->start() != 0) actions.clean_layout = false;

    if (!save_config()) {
        // A start would not know the VD. Its disk is served only from the next cycle on, so
        // nothing has reached it: it goes again, from the driver too.
        vd->stop();
        // The reference actions leads into this entry and must not be used from here on.
        pending_disk_actions().erase(index);
        group.delete_vd(record.vd_id());
        config_store->remove_vd_config(dg_id, record.vd_id());
        return HandlerError(grpc::StatusCode::INTERNAL, kCreatePrefix, spdlog::level::err)
               << vd_name(dg_id, record.vd_id())
               << " not created: failed to save the configuration";
    }
    notify_all_kinds();
    // The driver serves a new VD's disk once it resumes the VD, which the GPU thread does on
    // its next cycle; without this kick an idle engine would leave the disk unserved.
    kick_gpu_thread(false);
    // The ids and the event come after the save, so a creation that was undone leaves neither a VD
    // number in the reply nor an entry among the events.
    reply->set_vd_id(record.vd_id());
    reply->set_vd_uuid(record.uuid());
    record_event(30002,
                 {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(record.vd_id())}});
    return grpc::Status::OK;
}

// Only a failed activation check or a missing group ends the call with an error. What goes wrong
// with a single VD is put in failed_vds with its own code and text, and the call still answers OK,
// so a caller has to look at that list.
grpc::Status LumraService::VirtualDriveDelete(const luapi::VirtualDriveDeleteRequest* request,
                                              luapi::VirtualDriveDeleteReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    // Ids beyond the signed range name nothing; texts show the ids as they were sent.
    const auto signed_id = [](uint32_t id) {
        // An id of 3000000000 is above 2147483647 and becomes -1, which finds nothing, rather than
        // whatever negative number a plain cast would give. The refusal still says "DG3000000000
        // not found".
        return id > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(id);
    };
    const int32_t dg_id = signed_id(request->dg_id());
    auto found = dg_map.find(dg_id);
    if (found == dg_map.end())
        return HandlerError(grpc::StatusCode::NOT_FOUND, kDeletePrefix, spdlog::level::warn)
               << "DG" << request->dg_id() << " not found";
    LumraDriveGroup& group = *found->second;

    // Ids are handled one by one in the order sent, and a refusal does not stop the ones behind
    // it. An id sent twice is not found the second time if its first deletion went through.
    for (const uint32_t requested : request->vd_ids()) {
        const int32_t vd_id = signed_id(requested);
        LumraVirtualDrive* vd = group.find_vd(vd_id);
        if (!vd) {
            set_failed(reply->add_failed_vds(), requested,
                       HandlerError(grpc::StatusCode::NOT_FOUND, kDeletePrefix, spdlog::level::warn)
                           << "VD" << requested << " not found in DG" << dg_id);
            continue;
        }
        // cached_vds is keyed by the index of the cache VD and leads to the VD it serves. Deleting
        // a cache in use would leave that VD with a cache_vd pointer to nothing, so the cache has
        // to be detached first through VirtualDriveEdit with "none".
        auto cached = cached_vds.find(vd_kernel_index(dg_id, vd_id));
        if (cached != cached_vds.end() && cached->second) {
            set_failed(reply->add_failed_vds(), requested,
                       HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kDeletePrefix,
                                    spdlog::level::warn)
                           << vd_name(dg_id, vd_id) << " is a cache VD for "
                           << vd_name(cached->second->dg_id, cached->second->vd_id));
            continue;
        }
        // VDs lie one behind the other, and a new one is placed at used_blocks. Taking one out of
        // the middle would leave a hole that this scheme cannot account for. With VD0 to VD2, a
        // request for {1, 2} refuses VD1 because VD2 is still there, then goes on to VD2; callers
        // should name the highest first.
        if (vd_id != group.max_vd_id) {
            set_failed(reply->add_failed_vds(), requested,
                       HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kDeletePrefix,
                                    spdlog::level::warn)
                           << "Need to delete from last VD" << group.max_vd_id);
            continue;
        }
        // force skips this check alone; the refusals above hold with it too. Any answer other than
        // 0 counts as busy.
        if (!request->force() && group.check_vd_busy(vd_id) != 0) {
            set_failed(reply->add_failed_vds(), requested,
                       HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kDeletePrefix,
                                    spdlog::level::warn)
                           << "VD" << vd_id << " is busy");
            continue;
        }

        // The configuration without the VD reaches the file before the VD is stopped: a save
        // that fails leaves it serving, as the file has it. The record comes back when the
        // driver keeps serving the drive.
        const auto& records = config_store->message().dg_map().at(dg_id).virtual_drives_map();
        // A copy, since remove_vd_config drops the entry that records leads to, and this is what
        // is put back if the driver does not stop the VD.
        const luapi::VirtualDriveConfig record = records.at(vd_id);
        {
            // The whole configuration is kept for the length of this block, so a save that fails
            // can return to it. At that point neither the cache, the disk nor the driver has been
            // touched, and moving on to the next id is enough.
            const luapi::LumraConfig before = config_store->message();
            config_store->remove_vd_config(dg_id, vd_id);
            if (!save_or_restore(before)) {
                set_failed(
                    reply->add_failed_vds(), requested,
                    HandlerError(grpc::StatusCode::INTERNAL, kDeletePrefix, spdlog::level::err)
                        << vd_name(dg_id, vd_id)
                        << " not deleted: failed to save the configuration");
                continue;
            }
        }
        // Detaches the VD's own stripe cache before the VD goes. No flush is started, as what the
        // cache holds belongs to the drive being deleted. The cache VD itself stays in its group
        // and can serve another VD later.
        if (LumraVirtualDrive* cache = vd->cache_vd) {
            if (!active_state(cache->state())) cache->stop();
            vd->remove_stripe_cache(false);
            vd->cache_vd = nullptr;
            // The link is held in four places: the two pointers and the two maps, vd_caches under
            // the index of the cached VD and cached_vds under that of the cache. They have to be
            // cleared together, or a later call would follow one to a deleted VD.
            vd_caches.erase(vd_kernel_index(dg_id, vd_id));
            cached_vds.erase(static_cast<int32_t>(cache->kernel_index));
            cache->cached_vd = nullptr;
        }
        adaptive_wake();
        // The system lets go of the disk first, so that it does not vanish under it when the
        // driver stops the VD.
        lumra_os_set_disk_offline(vd->device_path(), true);
        // Needs its name: it lasts until the end of this pass of the loop and so covers the stop
        // and the cleaning up behind it, where an unnamed object would be gone before the stop
        // began.
        const LongWaitScope stop_wait(*this);
        // The file is already without the VD here, so a stop that fails has to put the record
        // back. The VD stays in the group with its blocks still counted as used.
        if (vd->stop() != 0) {
            // Freeing the blocks now would place the next VD over a range the driver still serves.
            (*config_store->message()
                  .mutable_dg_map()
                  ->at(dg_id)
                  .mutable_virtual_drives_map())[vd_id] = record;
            // No snapshot to return to this time: the driver still serves the VD, so the record
            // must stand even if this save does not reach the file.
            save_and_notify();
            set_failed(reply->add_failed_vds(), requested,
                       HandlerError(grpc::StatusCode::INTERNAL, kDeletePrefix, spdlog::level::err)
                           << "Failed to stop " << vd_name(dg_id, vd_id) << " in kernel module");
            continue;
        }
        vd->check_not_running();
        pending_disk_actions().erase(vd_kernel_index(dg_id, vd_id));
        // From here the blocks can go to another VD, which is why this follows a successful stop.
        // The pointer vd must not be used afterwards.
        group.delete_vd(vd_id);
        notify_all_kinds();
        record_event(30003, {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
    }
    return grpc::Status::OK;
}

// Both filters have to match, and an empty one lets everything through: groups {1} with drives {0}
// gives DG1/VD0, no groups with drives {0} gives VD0 of each group that has one. Setting all
// overrides both. Ids that match nothing are passed over without an error, and repeated ids do not
// repeat rows, as the sets drop them.
grpc::Status LumraService::VirtualDriveList(const luapi::VirtualDriveListRequest* request,
                                            luapi::VirtualDriveListReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    const std::set<int32_t> groups(request->dg_ids().begin(), request->dg_ids().end());
    const std::set<int32_t> drives(request->vd_ids().begin(), request->vd_ids().end());
    const bool all_groups = request->all() || groups.empty();
    const bool all_drives = request->all() || drives.empty();
    for (auto& [dg_id, group] : dg_map) {
        if (!all_groups && !groups.count(dg_id)) continue;
        for (auto& [vd_id, vd] : group->vds) {
            if (!all_drives && !drives.count(vd_id)) continue;
            luapi::VirtualDriveAbstract* row = reply->add_virtual_drives();
            row->set_dg_id(dg_id);
            row->set_vd_id(vd_id);
            row->set_uuid(vd.uuid);
            row->set_block_num(vd.block_num);
            row->set_state(static_cast<luapi::DriveGroupState>(vd.state()));
            row->set_exported(vd.exported);
            adaptive_wake();
            row->set_dev_path(vd.display_path(false));
        }
    }
    return grpc::Status::OK;
}

grpc::Status LumraService::VirtualDriveListID(const luapi::VirtualDriveListIDRequest* request,
                                              luapi::VirtualDriveListIDReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    auto found = dg_map.find(static_cast<int32_t>(request->dg_id()));
    // A group that does not exist gives an empty list and OK, the same answer as a group without
    // VDs, unlike the NOT_FOUND of VirtualDriveDescribe.
    if (found == dg_map.end()) return grpc::Status::OK;
    for (const auto& entry : found->second->vds)
        reply->add_vd_ids(static_cast<uint32_t>(entry.first));
    return grpc::Status::OK;
}

grpc::Status LumraService::VirtualDriveDescribe(const luapi::VirtualDriveDescribeRequest* request,
                                                luapi::VirtualDriveDescribeReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    grpc::Status refusal;
    LumraVirtualDrive* vd =
        find_vd(dg_map, request->dg_id(), request->vd_id(), kDescribePrefix, &refusal);
    // refusal was filled by find_vd, and the reply is still untouched.
    if (!vd) return refusal;
    luapi::VirtualDriveInfo* info = reply->mutable_virtual_drive();
    info->set_dg_id(vd->dg_id);
    info->set_vd_id(vd->vd_id);
    info->set_uuid(vd->uuid);
    info->set_block_num(vd->block_num);
    info->set_state(static_cast<luapi::DriveGroupState>(vd->state()));
    info->set_model(vd->model);
    info->set_nqn(vd->nqn);
    adaptive_wake();
    info->set_dev_path(vd->display_path(false));
    return grpc::Status::OK;
}

// Knows one attribute, "stripecache". The value "none" detaches the cache; any other value is
// taken as the device path of the VD that is to become the cache. Attaching runs through all its
// checks before it changes anything, so a refusal leaves both VDs as they were.
grpc::Status LumraService::VirtualDriveEdit(const luapi::VirtualDriveEditRequest* request,
                                            luapi::VirtualDriveEditReply*) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    grpc::Status refusal;
    LumraVirtualDrive* vd =
        find_vd(dg_map, request->dg_id(), request->vd_id(), kEditPrefix, &refusal);
    if (!vd) return refusal;
    if (request->attr() != "stripecache")
        return HandlerError(grpc::StatusCode::INVALID_ARGUMENT, kEditPrefixSpaced,
                            spdlog::level::err)
               << "Unknown VD attribute " << echoed_input(request->attr());
    const std::string& value = request->value();
    const std::string self = vd_name(vd->dg_id, vd->vd_id);
    const int32_t self_index = vd_kernel_index(vd->dg_id, vd->vd_id);

    if (value == "none") {
        if (!vd->cache_vd)
            return HandlerError(grpc::StatusCode::NOT_FOUND, kEditPrefix, spdlog::level::err)
                   << "No stripe cache configured";
        // A fraction that the flushing removal fills in: 0.25 is reported as 25%.
        float progress = 0;
        int r = 0;
        // With force the cache is removed without starting a flush. Otherwise the flush is started
        // first, and the removal answers -kEAGAIN while data is left to write.
        if (request->force()) {
            r = vd->remove_stripe_cache(false);
        } else {
            r = vd->start_cache_flush();
            if (r == 0) r = vd->remove_stripe_cache(true, &progress);
        }
        // The links are still in place here, so after an unfinished flush the client can send the
        // same call again until it succeeds. If starting the flush itself gave -kEAGAIN, the
        // progress shown is 0%.
        if (r != 0) {
            if (r == -kEAGAIN)
                return HandlerError(grpc::StatusCode::INTERNAL, kEditPrefix, spdlog::level::err)
                       << "Cached data have not been completely flushed: " << progress * 100 << "%";
            return HandlerError(grpc::StatusCode::INTERNAL, kEditPrefix, spdlog::level::err)
                   << "Failed to remove stripe cache";
        }
        // Kept in a local first, as the back link and the key in cached_vds are reached through
        // the cache once vd no longer points to it.
        LumraVirtualDrive* cache = vd->cache_vd;
        vd->cache_vd = nullptr;
        vd_caches.erase(self_index);
        cache->cached_vd = nullptr;
        cached_vds.erase(static_cast<int32_t>(cache->kernel_index));
        // Gets nothing but the VD, so cache_vd has to be changed before this call for the record
        // to follow it.
        config_store->update_vd_cache_link(*vd);
        // The driver has already let go of the cache, so this change is not taken back if the save
        // fails, unlike a creation.
        save_and_notify();
        return grpc::Status::OK;
    }

    if (!active_state(vd->state()))
        return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kEditPrefix, spdlog::level::err)
               << self
               << " not in active state: " << dg_state_to_string(static_cast<int32_t>(vd->state()));
    if (vd->cache_vd)
        return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kEditPrefix, spdlog::level::err)
               << self << " has configured stripe-cache already";
    if (vd->exported)
        return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kEditPrefix, spdlog::level::err)
               << self << " can not configure stripe-cache that is already exported.";
    LumraVirtualDrive* cache = nullptr;
    // Searches every group, so the cache may lie in another group than the VD it serves. The path
    // must equal the VD's device path exactly.
    for (auto& [dg_id, group] : dg_map) {
        for (auto& [vd_id, candidate] : group->vds) {
            if (candidate.device_path() != value) continue;
            if (candidate.exported)
                return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kEditPrefix,
                                    spdlog::level::warn)
                       << echoed_input(value)
                       << " can not configure stripe-cache that is already exported.";
            // Reached when a VD names itself, since the exported check above it was already passed
            // by vd before the search.
            if (&candidate == vd)
                return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kEditPrefixSpaced,
                                    spdlog::level::err)
                       << "Cannot add self as the stripe cache";
            cache = &candidate;
            break;
        }
        // The break inside left just the inner loop; this one ends the walk over the groups.
        if (cache) break;
    }
    if (!cache)
        return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kEditPrefixSpaced,
                            spdlog::level::err)
               << "Failed to find the corresponding VD of " << echoed_input(value);
    // A cache serves one VD at a time, which is what lets cached_vd be a single pointer and
    // cached_vds hold one VD for each index.
    if (cache->cached_vd)
        return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kEditPrefix, spdlog::level::err)
               << echoed_input(value) << " has already been set as the strip-cache for "
               << vd_name(cache->cached_vd->dg_id, cache->cached_vd->vd_id);
    if (!active_state(cache->state()))
        return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kEditPrefixSpaced,
                            spdlog::level::err)
               << vd_name(cache->dg_id, cache->vd_id) << " is not in active state: "
               << dg_state_to_string(static_cast<int32_t>(cache->state()));
    // The size is asked of the system through the device path, so this also shows that the disk
    // can really be opened.
    uint64_t bytes = 0;
    if (lumra_os_get_disk_size(value, bytes) != 0)
        return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kEditPrefix, spdlog::level::err)
               << "Failed to open " << echoed_input(value) << ": " << std::strerror(errno);
    if (bytes < kMinStripeCacheBytes)
        return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kEditPrefix, spdlog::level::err)
               << "sripe cache cannot be smaller than 1 GiB";
    // The size query of this platform reports no device as rotating.
    if (value.find("/dev/luvd") == std::string::npos)
        return HandlerError(grpc::StatusCode::FAILED_PRECONDITION, kEditPrefix, spdlog::level::err)
               << echoed_input(value) << " is not a LUMRA virtual drive";
    // Set ahead of setup_stripe_cache, which is not handed the cache and can find it only through
    // the VD. If the setup fails, this pointer is all there is to undo, because the other three
    // links are made after it.
    vd->cache_vd = cache;
    if (vd->setup_stripe_cache(true) != 0) {
        vd->cache_vd = nullptr;
        return HandlerError(grpc::StatusCode::INTERNAL, kEditPrefix, spdlog::level::err)
               << "Failed to add stripe cache";
    }
    // With DG1/VD0 as the cache of DG0/VD0, cached_vds leads from the index of DG1/VD0 to DG0/VD0
    // and vd_caches from the index of DG0/VD0 to DG1/VD0. The first entry is what makes
    // VirtualDriveDelete refuse DG1/VD0 from now on.
    cache->cached_vd = vd;
    cached_vds[static_cast<int32_t>(cache->kernel_index)] = vd;
    vd_caches[self_index] = cache;
    config_store->update_vd_cache_link(*vd);
    save_and_notify();
    return grpc::Status::OK;
}

}  // namespace lumra
