/*
 * Keeps the configuration of imported arrays as one serialized protobuf message and works out live
 * states from mdadm output and sysfs text files. A state query runs downwards: GetDGState asks
 * GetPDState about the members, which finds the drive's NVMe device by NQN and reads the arrays
 * through GetMDInfoByUUID and GetMDInfo. Nothing is cached, so each query reads the files again. A
 * change to the configuration needs one MDLock held from before LoadMDConfig until SaveMDConfig
 * returns, as in DeleteDG. Functions that return a string for failure use the empty string for
 * success.
 */
#include "internal/mdutil/mdutil.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "internal/winsys/winsys.h"

namespace lumractl::mdutil {
namespace {

namespace fs = std::filesystem;

fs::path host(const std::string& path) { return fs::path(winsys::native_path(path)); }

// Text of blanks alone gives "". For " none\n" b is 1 and the last non-blank is 4, so 4 characters
// remain.
std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    std::size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

// The whole file; false when it cannot be read.
bool read_file(const std::string& path, std::string* text) {
    std::ifstream in(host(path), std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    // An empty file sets the fail bit on s, not on in, so it still counts as read and gives an
    // empty text.
    s << in.rdbuf();
    *text = s.str();
    return !in.bad();
}

// An unreadable file and an empty one both give "", so callers cannot tell them apart.
std::string read_trimmed(const std::string& path) {
    std::string text;
    return read_file(path, &text) ? trim(text) : std::string();
}

// The target of a link as stored; false when the path is no readable link. The folder is
// mapped, not the link itself, which the mapping would follow.
bool read_link(const std::string& path, std::string* target) {
    std::error_code ec;
    const std::size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return false;
    // substr(cut) keeps the slash, so the link name is appended to the mapped folder unchanged.
    fs::path t = fs::read_symlink(winsys::native_path(path.substr(0, cut)) + path.substr(cut), ec);
    if (ec) return false;
    *target = t.generic_string();
    return true;
}

std::string last_element(const std::string& path) {
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Turns a word from device_state into the state the client reports. The whole text must match;
// "rebuild" is set by GetMDInfo itself, and an empty word means the state file gave nothing.
std::string member_state_word(const std::string& word) {
    if (word.empty()) return "MISSING";
    if (word == "spare") return "HOTSPARE";
    if (word == "faulty" || word == "blocked") return "FAILED";
    if (word == "in_sync" || word == "writemostly") return "ONLINE";
    if (word == "rebuild") return "REBUILD";
    return "UNKNOWN";
}

}  // namespace

// Waits until the lock is free. A failure is kept in error_ and leaves no open handle, so the
// destructor then has nothing to release.
MDLock::MDLock() {
#ifdef _WIN32
    const std::string narrow = kMDLockPath;
    // Widening byte by byte is right only because the path is plain ASCII.
    const std::wstring path(narrow.begin(), narrow.end());
    // Sharing for read and write lets other processes open the file too, so that they wait at the
    // lock instead of failing here.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = fmt::format("cannot open {}: error {}", kMDLockPath, GetLastError());
        return;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        error_ = fmt::format("cannot lock {}: error {}", kMDLockPath, GetLastError());
        CloseHandle(h);
        return;
    }
    handle_ = h;
#else
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile; an inherited copy would
    // keep the flock alive after this process closes its own.
    fd_ = ::open(host(kMDLockPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error_ = fmt::format("cannot open {}: {}", kMDLockPath, std::generic_category().message(errno));
        return;
    }
    int rc;
    // A signal can interrupt the wait with EINTR, which is no failure to lock.
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error_ = fmt::format("cannot lock {}: {}", kMDLockPath, std::generic_category().message(errno));
        ::close(fd_);
        // Reset so that the destructor does not close a number that may by then belong to another
        // file.
        fd_ = -1;
    }
#endif
}

// Closing the handle releases the lock; the lock file itself stays on disk.
MDLock::~MDLock() {
#ifdef _WIN32
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
#else
    if (fd_ >= 0) ::close(fd_);
#endif
}

std::string LoadMDConfig(const MDLock& lock, ::luapi::MDConfig* config) {
    // Cleared first, so the early return for an absent file really hands back an empty
    // configuration. After a failure the content must not be used, as a failed parse may leave
    // part of it filled.
    config->Clear();
    std::error_code ec;
    const fs::path file = host(kMDConfigPath);
    if (!fs::exists(file, ec)) {
        // Only "not found" means an empty configuration. Other errors, such as a folder that may
        // not be searched, are reported rather than taken for a machine without arrays.
        if (ec && ec != std::errc::no_such_file_or_directory) return ec.message();
        return {};
    }
    if (!lock.error().empty()) return lock.error();
    std::string bytes;
    if (!read_file(kMDConfigPath, &bytes)) return "cannot read " + std::string(kMDConfigPath);
    if (!config->ParseFromString(bytes)) return "cannot parse " + std::string(kMDConfigPath);
    return {};
}

// Takes no lock argument, so the caller must still hold the one it loaded under.
std::string SaveMDConfig(const ::luapi::MDConfig& config) {
    std::string bytes;
    // Serialized before the file is opened: opening truncates it, and a failure here must leave
    // the old content alone.
    if (!config.SerializeToString(&bytes)) return "cannot serialize the MD config";
    const fs::path file = host(kMDConfigPath);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return ec.message();
#ifdef _WIN32
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot open " + std::string(kMDConfigPath);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    return out ? std::string() : "cannot write " + std::string(kMDConfigPath);
#else
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::error_code(errno, std::generic_category()).message();
    std::size_t done = 0;
    // write may accept only part of the data. With 5000 bytes and 4096 accepted, the next round
    // starts at offset 4096 with 904 left; an interrupted call is repeated with done unchanged.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The text is taken before close, which may change errno.
            std::string why = std::error_code(errno, std::generic_category()).message();
            ::close(fd);
            return why;
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    return {};
#endif
}

Error DeleteDG(std::uint32_t dg_id) {
    // Lives to the end of the function, so no other holder of the lock can change the file between
    // load and save and lose its update.
    MDLock lock;
    ::luapi::MDConfig config;
    if (!LoadMDConfig(lock, &config).empty()) return luoutput::GeneralError("Failed to load MD config");
    auto dg = config.dg_map().find(dg_id);
    if (dg == config.dg_map().end()) return luoutput::NonExistError("DG{} not found", dg_id);
    // The keys of pds are drive numbers in pd_map: deleting group 4 with members 32 and 33 erases
    // those two entries. This must come before the group is erased, because dg points into dg_map.
    for (const auto& [member, guid] : dg->second.pds()) {
        (void)guid;
        config.mutable_pd_map()->erase(static_cast<std::uint32_t>(member));
    }
    config.mutable_dg_map()->erase(dg_id);
    if (std::string why = SaveMDConfig(config); !why.empty())
        return luoutput::GeneralError("Failed to save MD config: {}", why);
    return {};
}

std::string strip_partition(const std::string& path) {
    std::size_t cut = path.find_last_of('/');
    std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // "nvme" has no 'p', so the first one, at index 7 in "nvme0n1p3", starts the partition suffix.
    // Without the prefix test a name such as "sdp" would be cut as well.
    if (name.rfind("nvme", 0) == 0) {
        std::size_t p = name.find('p');
        if (p != std::string::npos) name = name.substr(0, p);
    }
    return folder + name;
}

// Takes level, member count and names from mdadm, and states, progress and size from sysfs. md is
// reset first so that nothing survives from an earlier call; after a failure it may be partly
// filled.
std::string GetMDInfo(const std::string& device_path, MD* md) {
    *md = MD{};
    const std::string base = last_element(device_path);
    const std::string sys = "/sys/devices/virtual/block/" + base + "/md/";
    winsys::ProgramResult r =
        winsys::run_program("mdadm", {"--misc", "--query", "--detail", "-Y", device_path});
    if (!r.started || !r.error.empty() || r.exit_code != 0) return "failed to get MD info";
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t eq = line.find('=');
        // Lines without '=' are skipped. The first '=' splits, so a value may contain more of
        // them.
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "MD_LEVEL") {
            md->level = value;
        } else if (key == "MD_DEVICES") {
            try {
                std::size_t used = 0;
                md->nr_devices = std::stoll(value, &used, 10);
                // stoll would accept "2x" as 2; the length check turns that into 0, and the member
                // loop then does not run.
                if (used != value.size()) md->nr_devices = 0;
            } catch (const std::exception&) {
                md->nr_devices = 0;
            }
        } else if (key == "MD_UUID") {
            md->uuid = value;
        } else if (key == "MD_NAME") {
            md->name = value;
        } else if (key == "MD_METADATA") {
            md->metadata = value;
        }
    }
    for (std::int64_t i = 0; i < md->nr_devices; ++i) {
        const std::string rd = sys + "rd" + std::to_string(i);
        std::string target;
        // A slot without a readable link keeps its index with an empty path and gets no entry in
        // device_state.
        if (!read_link(rd, &target)) {
            md->devices[i] = "";
            continue;
        }
        std::string name;
        // The target "dev-nvme0n1p1" gives "nvme0n1p1": the text after the first dash, up to a
        // second one if present.
        if (std::size_t dash = target.find('-'); dash != std::string::npos) {
            name = target.substr(dash + 1);
            name = name.substr(0, name.find('-'));
        }
        md->devices[i] = "/dev/" + name;
        // Keyed by the whole disk because GetPDState looks up the path from GetNvmeDevicePath,
        // such as "/dev/nvme0n1", which has no partition.
        const std::string key = strip_partition(md->devices[i]);
        md->device_state[key] = read_trimmed(rd + "/state");
        std::string recovery;
        // A recovery position such as 4096 overrides the state file, which can already say
        // "in_sync" during a rebuild.
        if (!read_file(rd + "/recovery_start", &recovery) || trim(recovery) != "none")
            md->device_state[key] = "rebuild";
    }
    const std::string array_state = read_trimmed(sys + "array_state");
    const std::string degraded = read_trimmed(sys + "degraded");
    const std::string sync = read_trimmed(sys + "sync_completed");
    // The first match decides, so an inactive array is OFFLINE whatever the other two files say.
    if (array_state == "inactive") {
        md->state = "OFFLINE";
    } else if (degraded != "1") {
        md->state = "OPTIMAL";
    } else if (sync == "none") {
        md->state = "DEGRADED";
    } else if (sync == "delayed") {
        md->state = "REBUILD (pending)";
    } else {
        md->state = "REBUILD";
        std::size_t slash = sync.find('/');
        if (slash != std::string::npos) {
            try {
                // "262144 / 1048576" gives 25 percent. Both numbers are parsed before either field
                // is set, so a bad one leaves the progress at 0.
                const std::uint64_t done = std::stoull(trim(sync.substr(0, slash)));
                const std::uint64_t total = std::stoull(trim(sync.substr(slash + 1)));
                md->sync_pos = done;
                if (total != 0) md->sync_status = 100.0 * static_cast<double>(done) / total;
            } catch (const std::exception&) {
            }
        }
    }
    std::string size;
    if (!read_file("/sys/devices/virtual/block/" + base + "/size", &size)) return "failed to get MD size";
    try {
        // The kernel counts size in 512-byte sectors: 1048576 gives 536870912 bytes.
        md->capacity = std::stoull(trim(size)) * 512;
    } catch (const std::exception&) {
        return "failed to get MD size";
    }
    return {};
}

std::string md_device_path(const std::string& uuid) {
    std::string target;
    if (!read_link("/dev/disk/by-id/md-uuid-" + uuid, &target)) return {};
    return "/dev/" + last_element(target);
}

std::string GetMDInfoByUUID(const std::string& uuid, MD* md) {
    const std::string path = md_device_path(uuid);
    if (path.empty()) return "failed to get MD id";
    return GetMDInfo(path, md);
}

std::string GetNvmeDevicePath(const std::string& nqn, std::string* path) {
    std::error_code ec;
    fs::directory_iterator it(host("/sys/block"), ec);
    if (ec) return ec.message();
    std::vector<std::string> names;
    for (const auto& entry : it) names.push_back(entry.path().filename().string());
    // Accepts whole namespaces such as "nvme0n1"; "sda" and the partition "nvme0n1p1" do not
    // match.
    static const std::regex kNvmeName("nvme\\d+n\\d+$");
    for (const std::string& name : names) {
        if (!std::regex_search(name, kNvmeName)) continue;
        // The comparison is exact and only the file's side is trimmed, so nqn must come without
        // blanks. The first match wins.
        if (read_trimmed("/sys/block/" + name + "/device/subsysnqn") == nqn) {
            *path = "/dev/" + name;
            return {};
        }
    }
    return fmt::format("subnqn {} not found", nqn);
}

// Returns the first state other than ONLINE among the group's virtual drives; a group without any
// gives ONLINE. An array that cannot be read makes the drive MISSING even if its device exists.
std::string GetPDState(const ::luapi::MDDriveGroup& dg, const std::string& nqn) {
    std::string path;
    if (!GetNvmeDevicePath(nqn, &path).empty()) return "MISSING";
    for (const auto& [id, vd] : dg.vds()) {
        (void)id;
        MD md;
        if (!GetMDInfoByUUID(vd.md_uuid(), &md).empty()) return "MISSING";
        auto found = md.device_state.find(path);
        const std::string state =
            found == md.device_state.end() ? "OFFLINE" : member_state_word(found->second);
        if (state != "ONLINE") return state;
    }
    return "ONLINE";
}

// One rebuilding member decides at once. Otherwise, of two members, one not online gives DEGRADED
// and two give OFFLINE; a group without members is OPTIMAL.
std::string GetDGState(const ::luapi::MDDriveGroup& dg) {
    std::size_t not_online = 0;
    for (const auto& [member, guid] : dg.pds()) {
        (void)member;
        const std::string state = GetPDState(dg, trim(guid));
        if (state == "REBUILD") return "REBUILD";
        if (state != "ONLINE") ++not_online;
    }
    if (not_online == 0) return "OPTIMAL";
    if (not_online < static_cast<std::size_t>(dg.pds_size())) return "DEGRADED";
    return "OFFLINE";
}

std::string state_with_progress(const MD& md) {
    // Only the exact word gets a number, as in "REBUILD (25.00%)"; "REBUILD (pending)" passes
    // unchanged.
    if (md.state == "REBUILD") return fmt::format("{} ({:2.2f}%)", md.state, md.sync_status);
    return md.state;
}

}  // namespace lumractl::mdutil
