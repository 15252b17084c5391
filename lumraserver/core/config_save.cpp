// Saving: the file first, replaced atomically, then a header and a copy of the same bytes on
// every eligible drive, all drives in parallel, each drive flushed before the save returns.
#include <chrono>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "lumraserver/core/config_store.h"
#include "lumraserver/core/metadata_header.h"
#include "lumraserver/core/task_group.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/host/metadata_region.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace lumra {

namespace {

// The drive records' key copies exist for the drives at run time only: they are taken out
// while the message is serialized and put back afterwards.
class SedKeyCopiesOut {
  public:
    explicit SedKeyCopiesOut(luapi::LumraConfig& conf) {
        take(*conf.mutable_pd_map_v3());
        take(*conf.mutable_pd_map());
    }
    ~SedKeyCopiesOut() {
        for (auto& [record, key] : taken_) record->mutable_sed_key()->swap(key);
    }
    SedKeyCopiesOut(const SedKeyCopiesOut&) = delete;
    SedKeyCopiesOut& operator=(const SedKeyCopiesOut&) = delete;

  private:
    template <class Map>
    void take(Map& records) {
        for (auto& [key, record] : records) {
            if (record.sed_key().empty()) continue;
            taken_.emplace_back(&record, std::string());
            record.mutable_sed_key()->swap(taken_.back().second);
        }
    }

    std::vector<std::pair<luapi::PhysicalDriveConfig*, std::string>> taken_;
};

int write_copy(LumraPhysicalDrive& drive, const std::string& header, const std::string& bytes,
               bool flush) {
    int rc = drive.write_metadata_region(kMetaHeaderRegion, header.data(), header.size());
    if (rc != 0) {
        log()->error("Failed to write meta header to PD{} ", drive.pd_id);
        return rc;
    }
    rc = drive.write_metadata_region(kMetaConfigRegion, bytes.data(), bytes.size());
    if (rc != 0) {
        log()->error("Failed to write config to PD{} ", drive.pd_id);
        return rc;
    }
    // Held only in the drive's cache, the copy would be lost with the power, and the drive
    // would come up with an older copy (or none) against a file that is already durable.
    rc = flush ? drive.flush() : 0;
    if (rc != 0) {
        log()->error("Failed to flush config to PD{} ", drive.pd_id);
        return rc;
    }
    log()->debug("PD{}: metadata updated successfully", drive.pd_id);
    return 0;
}

// Disks transfer whole sectors: the copy goes out in whole 4 KiB blocks, zero-filled behind
// the configuration (readers take the header's length). A copy too long for its region stays
// as it is, for the drive to refuse.
std::string copy_in_whole_blocks(const std::string& bytes) {
    constexpr size_t kBlock = 4096;
    const size_t padded = (bytes.size() + kBlock - 1) / kBlock * kBlock;
    if (padded > kMetadataRegions[kMetaConfigRegion].max_size) return bytes;
    std::string copy = bytes;
    copy.resize(padded, '\0');
    return copy;
}

// One task per eligible drive of `drives` that is not in `skipped`, in GUID order; the last
// non-zero result counts.
int write_copies(const PhysicalDriveMap& drives, const std::string& header,
                 const std::string& config, const PhysicalDriveMap& skipped = {}) {
    const std::string bytes = copy_in_whole_blocks(config);
    TaskGroup tasks;
    for (const auto& [guid, drive] : drives) {
        if (!drive || !gets_config_copy(*drive) || skipped.count(guid)) continue;
        const bool flush = drive->writes_may_be_cached();
        tasks.add([drive = drive, &header, &bytes, flush] {
            return write_copy(*drive, header, bytes, flush);
        });
    }
    return tasks.wait_all();
}

}  // namespace

bool gets_config_copy(const LumraPhysicalDrive& drive) {
    return drive.pd_type != kPdtFake && pd_state_has_metadata(static_cast<int32_t>(drive.state)) &&
           (drive.flags & kPdfNoMetadata) == 0;
}

int LumraConfig::save(const PhysicalDriveMap* drives, const PhysicalDriveMap& ahead) {
    // Whatever this save leaves behind (the file alone, or nothing) is no longer the last whole
    // save that save_if_changed may skip against; only a whole save sets it again below.
    saved_image_.clear();
    file_written_ = false;
    conf_.set_config_epoch(conf_.config_epoch() + 1);
    publish();

    std::string bytes;
    {
        SedKeyCopiesOut keys_out(conf_);
        if (!conf_.SerializeToString(&bytes)) {
            log()->error("Failed to serialize config");
            return -kEIO;
        }
    }

    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clock::system_now().time_since_epoch());
    const std::string header = build_metadata_header(bytes, static_cast<uint64_t>(now.count()),
                                                     conf_.uuid_low(), conf_.uuid_high());
    // A drive the file is to name as a member holds this copy first: a start takes a member
    // without a copy for one that lost its metadata, while a newer copy on a drive the file
    // still has as free is only replaced at the start's save.
    if (!ahead.empty()) {
        const int copied = write_copies(ahead, header, bytes);
        if (copied < 0) {
            log()->error("Failed to write config to metadata; the file is left as it is");
            return copied;
        }
    }

    const std::string path = get_conf_path();
    const int written = lumra_os_write_file(path, bytes);
    if (written != 0) {
        log()->error("Failed to write config to file {}", path);
        return written;
    }
    file_written_ = true;
    if (!drives) return 0;

    const int result = write_copies(*drives, header, bytes, ahead);
    if (result < 0) log()->error("Failed to write config to metadata");
    if (result >= 0) saved_image_ = image(*drives);
    return result;
}

int LumraConfig::save_if_changed(const PhysicalDriveMap& drives) {
    if (!saved_image_.empty() && image(drives) == saved_image_) return 1;
    return save(&drives);
}

std::string LumraConfig::image(const PhysicalDriveMap& drives) {
    const uint64_t epoch = conf_.config_epoch();
    conf_.set_config_epoch(0);
    std::string bytes;
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        conf_.SerializeToCodedStream(&coded);
    }
    conf_.set_config_epoch(epoch);
    for (const auto& [guid, drive] : drives) {
        if (!drive || !gets_config_copy(*drive)) continue;
        bytes.push_back('\0');
        bytes += guid;
    }
    return bytes;
}

}  // namespace lumra
