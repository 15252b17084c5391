// PhysicalDriveEdit: a manual state mark, the hot-spare assignment or the locate LED of one
// drive. Every change is saved, and one whose save does not reach the file is undone and
// answered with an error; a mark reaches the file before the drive takes it. A mark that
// changes a group member's state restarts the GPU engine. Refusals change nothing and are
// returned without a log line.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config_store.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_neighbours.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/drive_utils.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/platform/echoed_input.h"
#include "lumraserver/platform/logger.h"
#include "service.h"

namespace lumra {

namespace {

grpc::Status not_in_valid_state(int32_t pd_id, const LumraPhysicalDrive& drive) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "PD" + std::to_string(pd_id) + " not in valid state: " +
                            pd_state_to_string(static_cast<int32_t>(drive.state)));
}

// A group number written in decimal, "0x" hexadecimal or leading-zero octal; false for text
// that is not wholly a number (it would otherwise read as group 0).
bool parse_group_number(const std::string& text, int32_t& dg_id) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || value < INT32_MIN ||
        value > INT32_MAX)
        return false;
    dg_id = static_cast<int32_t>(value);
    return true;
}

// A change whose save did not reach the file, undone.
grpc::Status unsaved(int32_t pd_id) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "PD" + std::to_string(pd_id) + ": failed to save the configuration");
}

}  // namespace

grpc::Status LumraService::PhysicalDriveEdit(const luapi::PhysicalDriveEditRequest* request,
                                             luapi::PhysicalDriveEditReply*) {
    std::lock_guard<std::mutex> lock(service_mutex);
    log()->debug("PhysicalDriveEdit: pd_id {} attr {} val {}", request->pd_id(),
                 echoed_input(request->attr()), echoed_input(request->val()));
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;

    const int32_t pd_id = request->pd_id();
    const grpc::Status not_found(grpc::StatusCode::NOT_FOUND,
                                 "PD" + std::to_string(pd_id) + " not found");
    std::string guid;
    if (!config_store || config_store->pd_guid(pd_id, guid) != 0) return not_found;
    auto found = pd_map.find(guid);
    if (found == pd_map.end()) return not_found;
    const std::shared_ptr<LumraPhysicalDrive> drive = found->second;
    const std::string& attr = request->attr();
    const std::string& val = request->val();

    if (attr == "marker") {
        const int32_t marker = pd_marker_from_string(val);
        if (marker == 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker");
        // Online, the drive would be rebuilt over another system's data.
        if (marker == kPdmOnline && drive->foreign_metadata()) {
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                "PD" + std::to_string(pd_id) +
                                    " holds the metadata of another configuration; delete and "
                                    "create it again to use it");
        }
        // The drive's record with the marker reaches the file before the drive and the GPU
        // engine take it: a save that fails leaves both as the file has them.
        uint32_t marked_flags = 0;
        uint64_t marked_rebuild_pos = 0;
        if (drive->marker_outcome(marker, marked_flags, marked_rebuild_pos) < 0)
            return not_in_valid_state(pd_id, *drive);
        {
            const luapi::LumraConfig before = config_store->message();
            luapi::PhysicalDriveConfig& marked =
                config_store->message().mutable_pd_map_v3()->at(pd_id);
            marked.set_flags(marked_flags);
            marked.set_rebuild_pos(marked_rebuild_pos);
            if (!save_or_restore(before)) return unsaved(pd_id);
        }
        const int r = drive->apply_marker(marker);
        if (r < 0) return not_in_valid_state(pd_id, *drive);
        auto group = dg_map.find(drive->dg_id);
        if (r != 0 && drive->dg_id >= 0 && group == dg_map.end()) {
            // A member whose group the service does not hold: only the drive's own record
            // changes, and nothing is handed to the GPU engine.
            log()->warn("PD{}: DG{} not found for the marker", pd_id, drive->dg_id);
        }
        if (r == 0 || drive->dg_id < 0 || group == dg_map.end()) {
            config_store->update_pd_config(*drive);
            notify_all_kinds();
            return grpc::Status::OK;
        }
        if (r == 2) {
            LumraDriveGroup& g = *group->second;
            if (g.state == luapi::DGS_RESYNC) {
                g.sync_pos = 0;
                g.resync_restarted = true;
            }
            if (drive->reset() == 0) pds_to_prepare.push_back(drive);
            config_store->update_dg_config(g);
        } else if (r == 3) {
            pds_to_release.push_back(drive);
        }
        config_store->update_pd_config(*drive);
        // A restarted resync is saved with the group; the drive's record is on file already.
        if (r == 2)
            save_and_notify();
        else
            notify_all_kinds();
        kick_gpu_thread(false);
        return grpc::Status::OK;
    }

    if (attr == "hotspare") {
        const bool spare = (drive->flags & kPdfHotspare) != 0;
        const bool admitted = spare ? (drive->state != kPdsUnconfiguredBad || val == "none")
                                    : drive->state == kPdsUnconfiguredGood;
        if (!admitted) return not_in_valid_state(pd_id, *drive);
        // What puts the drive back when the save does not reach the file: the registry as a
        // whole, as its own removals leave empty lists behind that a later save would write.
        const HotspareManager registry = hotspares;
        const uint32_t drive_flags = drive->flags;
        const auto spare_map = config_store->message().hotspares();
        const luapi::PhysicalDriveConfig record = config_store->message().pd_map_v3().at(pd_id);
        hotspares.remove_spare(guid);
        if (val == "global") {
            hotspares.add_spare(drive, {HotspareManager::kAnyGroup});
        } else if (val != "none") {
            std::vector<std::string> pieces;
            split_string(val, ", ", pieces);
            std::set<int32_t> dg_ids;
            for (const std::string& piece : pieces) {
                int32_t dg_id = 0;
                if (!parse_group_number(piece, dg_id) || dg_map.count(dg_id) == 0) {
                    log()->warn("Invalid DG ID for hotspare: {}", piece);
                    continue;
                }
                dg_ids.insert(dg_id);
            }
            // No valid group leaves the drive without a spare assignment, as "none" does.
            if (!dg_ids.empty()) hotspares.add_spare(drive, dg_ids);
        }
        hotspares.save();
        // The record follows the spare flag, so a drive that stopped being a spare is free.
        config_store->update_pd_config(*drive);
        if (!save_config()) {
            hotspares = registry;
            drive->flags = drive_flags;
            drive->update_state(0);
            *config_store->message().mutable_hotspares() = spare_map;
            (*config_store->message().mutable_pd_map_v3())[pd_id] = record;
            return unsaved(pd_id);
        }
        notify_all_kinds();
        return grpc::Status::OK;
    }

    if (attr == "locating") {
        const bool start = val == "start";
        if (!start && val != "stop")
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "Unknown value: " + echoed_input(val));
        {
            const luapi::LumraConfig before = config_store->message();
            luapi::PhysicalDriveConfig& record =
                config_store->message().mutable_pd_map_v3()->at(pd_id);
            record.set_flags(start ? record.flags() | kPdfLocating
                                   : record.flags() & ~uint32_t(kPdfLocating));
            if (!save_or_restore(before)) return unsaved(pd_id);
        }
        auto leds = drive_led_service();
        if (start) {
            log()->info("PD{}: Start locating", pd_id);
            if (leds) leds->locate_pd(drive->led_info());
            drive->flags |= kPdfLocating;
        } else {
            log()->info("PD{}: Stop locating", pd_id);
            if (leds) leds->update_pd_led(drive->led_info());
            drive->flags &= ~uint32_t(kPdfLocating);
        }
        config_store->update_pd_config(*drive);
        notify_all_kinds();
        return grpc::Status::OK;
    }

    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "Unknown attribute: " + echoed_input(attr));
}

}  // namespace lumra
