// A virtual drive's stripe cache: a block-device mapper target named after the cached drive
// (dg<d>vd<v>) that stacks the cache drive in front of it, driven by "dmsetup". This platform
// cannot remove such a target, so a cache once set up stays until the machine restarts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_utils.h"
#include "lumraserver/drives/virtual_drive.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/os_exec.h"
#include "lumraserver/platform/raw_io.h"

namespace {

// Six lookups with a one-second pause between them, so setup can block its caller for about five
// seconds.
constexpr int kPathAttempts = 6;

// Group 1 and drive 2 give "dg1vd2". The name is the only handle on the target: it is rebuilt for
// each command and not stored, so changing its form would lose targets already set up.
std::string mapper_name(int32_t dg_id, int32_t vd_id) {
    return "dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id);
}

}  // namespace

std::string LumraVirtualDrive::mapper_device() const {
    return "/dev/mapper/" + mapper_name(dg_id, vd_id);
}

// Needs a cache drive and both drives running, and reports -EINVAL otherwise. Once the cache is
// active a further call returns 0 without running a command, so callers may repeat it.
int LumraVirtualDrive::setup_stripe_cache(bool zero_cache) {
    if (!cache_vd) {
        lumra::log()->error("BUG: cache_vd not set while setting up stripe-cache");
        return -lumra::kEINVAL;
    }
    if (!running) {
        lumra::log()->error("BUG: VD not started while setting up stripe-cache");
        return -lumra::kEINVAL;
    }
    if (!cache_vd->running) {
        lumra::log()->error("BUG: Cache VD not started while setting up stripe-cache");
        return -lumra::kEINVAL;
    }
    if (cache_active) return 0;

    // Both disks appear some time after their drives start.
    std::string cache_path, own_path;
    for (int attempt = 1;; ++attempt) {
        cache_path = cache_vd->device_path();
        own_path = device_path();
        // device_path reports an unknown disk as "N/A", and an empty path is treated the same way.
        // Both paths are looked up again on each attempt, since either disk may be the late one.
        if (cache_path != "N/A" && !cache_path.empty() && own_path != "N/A" && !own_path.empty())
            break;
        if (attempt == kPathAttempts) return -lumra::kENODEV;
        lumra::clock::sleep_for(std::chrono::seconds(1));
    }
    // This has to come before the target is created, while the cache disk is not yet stacked under
    // it. A failure here leaves no target behind.
    if (zero_cache) {
        const int r = lumra_os_zero_file(cache_path, 0, 4096);
        if (r != 0) return r;
    }
    char table[512];
    // The mapper counts in 512-byte sectors, eight to a block, so 1000 blocks become a length of
    // 8000. The next number is the group's data drives, 2 for a RAID5 of three members, followed
    // by the drive's own disk and then the cache disk.
    std::snprintf(table, sizeof table, "0 %lu stripecache %d %s %s 0",
                  static_cast<unsigned long>(block_num * 8), group->data_drive_count(),
                  own_path.c_str(), cache_path.c_str());
    const std::string command =
        "dmsetup create " + mapper_name(dg_id, vd_id) + " --table \"" + table + "\"";
    std::string out;
    const int r = os_exec(command, out);
    if (r < 0) {
        lumra::log()->error("Failed to add stripe cache: {}", r);
        return r;
    }
    // Set only after the command succeeded, because busy checks, removal and the displayed path
    // all take this flag as proof that the target exists.
    cache_active = true;
    return 0;
}

// Returns a verdict, not the count: "0\n" gives 0, while "1\n", "x0" and empty output all give
// -EBUSY.
int LumraVirtualDrive::target_open_count(const std::string& device) const {
    std::string out;
    const int r = os_exec("dmsetup info -c -o open --noheadings " + device, out);
    // Anything but a printed 0 counts as open: deletion and shutdown are refused rather than
    // risked on an answer that could not be read.
    if (r < 0 || out.empty() || out[0] < '0' || out[0] > '9') return -lumra::kEBUSY;
    return std::strtol(out.c_str(), nullptr, 10) == 0 ? 0 : -lumra::kEBUSY;
}

int LumraVirtualDrive::check_busy() const {
    lumra::log()->debug("DG{}: Checking VD{}", dg_id, vd_id);
    if (!running) {
        lumra::log()->debug("DG{}: VD{} has not started yet", dg_id, vd_id);
        return 0;
    }
    // Both drives of a pair ask about the same target, which is named after the cached drive. The
    // cache drive therefore goes through cached_vd to build the name, and stays busy as long as
    // its user's target is open.
    if (cache_vd && cache_active) return target_open_count(mapper_device());
    if (cached_vd && cached_vd->cache_active) return target_open_count(cached_vd->mapper_device());
    return 0;
}

// Only starts the flush and returns; completion has to be polled through flush_progress.
int LumraVirtualDrive::start_cache_flush() {
    std::string out;
    const int r = os_exec("dmsetup message " + mapper_device() + " 0 cleaner", out);
    if (r < 0) {
        lumra::log()->error("Failed to start flushing stripe cache: {}", r);
        return r;
    }
    return 0;
}

// A drive without a cache counts as fully flushed. On failure the caller's value is left as it
// was.
int LumraVirtualDrive::flush_progress(float& progress) const {
    if (!cache_vd) {
        progress = 1;
        return 0;
    }
    std::string out;
    const int r = os_exec("dmsetup status " + mapper_device(), out);
    if (r < 0) {
        lumra::log()->debug("Failed to check flush progress: {}", r);
        return r;
    }
    std::vector<std::string> fields;
    split_string(out, " ", fields);
    // Indexes 4 and 5 are read below, so at least six fields are needed. "0 8000 stripecache 2 400
    // 200" gives 200 / 400 = 0.5.
    if (fields.size() < 6) {
        lumra::log()->debug("Failed to parse progress string");
        return -lumra::kEINVAL;
    }
    const float total = std::strtof(fields[4].c_str(), nullptr);
    // strtof also yields 0 for text that is no number, so this catches both bad output and a
    // division by zero.
    if (total == 0) {
        lumra::log()->debug("Failed to parse total dirty blocks");
        return -lumra::kEINVAL;
    }
    progress = std::strtof(fields[5].c_str(), nullptr) / total;
    return 0;
}

int LumraVirtualDrive::remove_stripe_cache(bool require_flushed, float* progress_out) {
    if (!cache_active) return 0;
    if (require_flushed) {
        float progress = 0;
        const int r = flush_progress(progress);
        // Handed out before the error check, so a caller sees 0 when the query failed and the real
        // fraction when the flush is merely unfinished.
        if (progress_out) *progress_out = progress;
        if (r < 0) return r;
        // Exact comparison works because equal counts divide to exactly 1. Anything else asks the
        // caller to try again later.
        if (progress != 1.0f) return -lumra::kEAGAIN;
    }
    // On failure cache_active stays true, so later busy checks still ask about the target.
    const int r = lumra_os_not_supported(mapper_device());
    if (r < 0) {
        lumra::log()->error("Failed to remove stripe cache: {}", r);
        return r;
    }
    cache_active = false;
    return 0;
}
