// The client's helpers for drive groups imported from Linux software-RAID (MD) arrays. The
// service does not manage them: the client keeps them in its own MD configuration file and
// reads their live state from the kernel's sysfs tree and from mdadm. On a Windows machine
// these Linux paths normally do not exist, so the configuration reads as empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/luoutput/status_error.h"
#include "lumraapi_private.pb.h"

namespace lumractl::mdutil {

inline constexpr const char* kMDConfigPath = "/etc/lumra/lumra_md.conf";
inline constexpr const char* kMDLockPath = "/var/lock/lumra_md.lock";
// Imported groups and drives carry numbers above those of the service.
inline constexpr std::int32_t kFirstImportedDg = 4;
inline constexpr std::int32_t kFirstImportedPd = 32;
// Virtual drives of imported groups are named under the project's own naming authority.
inline constexpr const char* kMdNqnPrefix = "nqn.2021-01.org.lumra-sys:md:";

// The exclusive lock that every reader and writer of the MD configuration holds while it
// works with the data. error() is "" while it is held, else why it could not be taken.
class MDLock {
  public:
    MDLock();
    ~MDLock();
    MDLock(const MDLock&) = delete;
    MDLock& operator=(const MDLock&) = delete;

    const std::string& error() const { return error_; }

  private:
    int fd_ = -1;
    void* handle_ = nullptr;
    std::string error_;
};

// An absent file is an empty configuration, whether the lock is held or not (a machine
// without the lock folder has no imported arrays either); a file that exists is read only
// under the lock. "" on success, else the reason.
std::string LoadMDConfig(const MDLock& lock, ::luapi::MDConfig* config);
std::string SaveMDConfig(const ::luapi::MDConfig& config);

// Removes the imported group and its member drives (status 9 or 5 on failure).
Error DeleteDG(std::uint32_t dg_id);

// The state of one array.
struct MD {
    std::string name, metadata, uuid, level, state;
    std::int64_t nr_devices = 0;
    std::map<std::int64_t, std::string> devices;       // member index -> device path
    std::map<std::string, std::string> device_state;  // whole-disk path -> state word
    std::uint64_t capacity = 0;
    double sync_status = 0;
    std::uint64_t sync_pos = 0;
};

std::string GetMDInfo(const std::string& device_path, MD* md);
std::string GetMDInfoByUUID(const std::string& uuid, MD* md);
std::string GetNvmeDevicePath(const std::string& nqn, std::string* path);
std::string GetPDState(const ::luapi::MDDriveGroup& dg, const std::string& nqn);
std::string GetDGState(const ::luapi::MDDriveGroup& dg);

// "/dev/" and the last element of the md-uuid link's target; empty when it cannot be read.
std::string md_device_path(const std::string& uuid);
// "nvme0n1p3" gives "nvme0n1"; other names stay (the folder is kept).
std::string strip_partition(const std::string& path);
// The state text of an array as the listings show it: REBUILD with its percentage.
std::string state_with_progress(const MD& md);

}  // namespace lumractl::mdutil
