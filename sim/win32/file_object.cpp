/*
 * Gives POSIX descriptors the Win32 rules for access, position and errors, and keeps the sharing
 * state of open files in JSON state that several processes use. A seekable FdObject tracks its own
 * position and passes it to pread and pwrite, so the kernel's file offset plays no part.
 * register_open checks a new open against the table and adds a row, and FileObject::on_close takes
 * that row out again through its id. Attributes that the host file system cannot hold are stored
 * separately by key and dropped when a file is deleted on close.
 */
#include "file_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lumrasim/state.h"

namespace lumra::sim {
namespace {

DWORD from_errno(int e) {
    switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        // Windows answers access denied when a directory is opened like a file, so EISDIR joins
        // the permission errors.
        case EISDIR: return ERROR_ACCESS_DENIED;
        case ENOSPC: return ERROR_DISK_FULL;
        case EEXIST: return ERROR_FILE_EXISTS;
        case EBADF: return ERROR_INVALID_HANDLE;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        default: return ERROR_GEN_FAILURE;
    }
}

// Tests one direction only: whether open A wants something that open B does not share. Reading
// against a share mode of FILE_SHARE_WRITE alone conflicts; an access of 0 conflicts with nothing.
bool conflicts(DWORD access_a, DWORD share_b) {
    bool reads = access_a & (GENERIC_READ | FILE_READ_DATA | GENERIC_ALL);
    bool writes = access_a & (GENERIC_WRITE | FILE_WRITE_DATA | GENERIC_ALL);
    bool deletes = access_a & DELETE;
    return (reads && !(share_b & FILE_SHARE_READ)) || (writes && !(share_b & FILE_SHARE_WRITE)) ||
           (deletes && !(share_b & FILE_SHARE_DELETE));
}

// A row of the open table whose process has ended: its open is gone with it.
bool owner_gone(const nlohmann::json& row) {
    const pid_t pid = row.value("pid", 0);
    return pid != ::getpid() && !process_alive(pid);
}

}  // namespace

DWORD win32_from_errno(int e) { return from_errno(e); }

FdObject::~FdObject() {
    // A descriptor that is not owned stays open for whoever holds it.
    if (owned_ && fd_ >= 0) ::close(fd_);
}

DWORD FdObject::read(void* buf, DWORD len, DWORD* done, const OVERLAPPED* ov) {
    *done = 0;
    if (!(access & (GENERIC_READ | FILE_READ_DATA | GENERIC_ALL))) return ERROR_ACCESS_DENIED;
    // The lock spans choosing the offset, the transfer and the new position, so two threads
    // reading in sequence do not get the same bytes.
    std::lock_guard<std::mutex> g(mutex_);
    uint64_t offset = ov ? (uint64_t(ov->OffsetHigh) << 32) | ov->Offset : position_;
    ssize_t n;
    do {
        n = seekable ? ::pread(fd_, buf, len, static_cast<off_t>(offset)) : ::read(fd_, buf, len);
    } while (n < 0 && errno == EINTR);
    // A count of 0 is not an error: the end of the file is reported as success with no bytes.
    if (n < 0) return from_errno(errno);
    *done = static_cast<DWORD>(n);
    if (seekable) position_ = offset + static_cast<uint64_t>(n);
    return 0;
}

DWORD FdObject::write(const void* buf, DWORD len, DWORD* done, const OVERLAPPED* ov) {
    *done = 0;
    if (!(access & (GENERIC_WRITE | FILE_WRITE_DATA | GENERIC_ALL))) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> g(mutex_);
    uint64_t offset = ov ? (uint64_t(ov->OffsetHigh) << 32) | ov->Offset : position_;
    size_t total = 0;
    // The system may accept only part of a write. If 600 of 1000 bytes go out, the next round
    // sends the other 400 at offset + 600.
    while (total < len) {
        const char* p = static_cast<const char*>(buf) + total;
        ssize_t n = seekable ? ::pwrite(fd_, p, len - total, static_cast<off_t>(offset + total))
                             : ::write(fd_, p, len - total);
        if (n < 0 && errno == EINTR) continue;
        // The bytes already written are still reported, but the position stays where it was.
        if (n < 0) {
            *done = static_cast<DWORD>(total);
            return from_errno(errno);
        }
        total += static_cast<size_t>(n);
    }
    *done = static_cast<DWORD>(total);
    if (seekable) position_ = offset + total;
    return 0;
}

DWORD FdObject::flush() {
    // Pipes and the like have nothing to sync, so this counts as success.
    if (!seekable) return 0;
    return ::fdatasync(fd_) == 0 ? 0 : from_errno(errno);
}

DWORD FdObject::seek(LONGLONG distance, DWORD method, LONGLONG* result) {
    if (!seekable) return ERROR_INVALID_FUNCTION;
    std::lock_guard<std::mutex> g(mutex_);
    LONGLONG base = 0;
    if (method == FILE_CURRENT) {
        base = static_cast<LONGLONG>(position_);
    } else if (method == FILE_END) {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return from_errno(errno);
        base = st.st_size;
    } else if (method != FILE_BEGIN) {
        return ERROR_INVALID_PARAMETER;
    }
    LONGLONG target = base + distance;
    // A target past the end is allowed and does not change the file; a later write there extends
    // it.
    if (target < 0) return ERROR_NEGATIVE_SEEK;
    position_ = static_cast<uint64_t>(target);
    *result = target;
    return 0;
}

DWORD FdObject::size(LONGLONG* result) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return from_errno(errno);
    *result = st.st_size;
    return 0;
}

// Cuts the file or extends it with zeros. The position is left alone, even if it now lies beyond
// the end.
DWORD FdObject::set_end(uint64_t length) {
    if (!(access & (GENERIC_WRITE | FILE_WRITE_DATA | GENERIC_ALL))) return ERROR_ACCESS_DENIED;
    return ::ftruncate(fd_, static_cast<off_t>(length)) == 0 ? 0 : from_errno(errno);
}

void FileObject::on_close() {
    // An id of 0 means no row was registered for this file.
    if (open_id) unregister_open(open_id);
    if (delete_on_close) {
        ::unlink(host.c_str());
        // Without this, a new file under the same key would inherit the old attributes.
        forget_attributes(key);
    }
}

DWORD register_open(const std::string& key, DWORD access, DWORD share, uint64_t* id) {
    DWORD result = 0;
    static std::atomic<uint64_t> serial{0};
    // The process id in the upper bits keeps ids of different processes apart: pid 0x1234 and
    // serial 1 give 0x1234000001. The serial wraps after 24 bits.
    uint64_t my_id = (uint64_t(::getpid()) << 24) | (++serial & 0xFFFFFF);
    update_json("run/opens.json", [&](nlohmann::json& rows) {
        if (!rows.is_array()) rows = nlohmann::json::array();
        nlohmann::json kept = nlohmann::json::array();
        for (auto& row : rows) {
            if (owner_gone(row)) continue;  // stale: dropped from the table
            kept.push_back(row);
            if (row.value("key", std::string()) != key) continue;
            DWORD a = row.value("access", 0u), s = row.value("share", 0u);
            // Both directions count. If a writer that shares reading is open, a reader that shares
            // only reading passes the first test but fails the second, because it does not
            // tolerate the writer.
            if (conflicts(access, s) || conflicts(a, share)) result = ERROR_SHARING_VIOLATION;
        }
        if (result == 0)
            kept.push_back({{"id", my_id}, {"pid", ::getpid()}, {"key", key}, {"access", access},
                            {"share", share}});
        rows = std::move(kept);
        // The table is handed back as changed even after a violation, since stale rows may have
        // been dropped.
        return true;
    }, nlohmann::json::array());
    if (result == 0) *id = my_id;
    return result;
}

void unregister_open(uint64_t id) {
    update_json("run/opens.json", [&](nlohmann::json& rows) {
        if (!rows.is_array()) return false;
        size_t before = rows.size();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].value("id", uint64_t(0)) == id) {
                rows.erase(i);
                // Erasing shifts the later rows, and ids are unique, so the search ends here.
                break;
            }
        }
        return rows.size() != before;
    }, nlohmann::json::array());
}

// Says whether a live open of this key lacks FILE_SHARE_DELETE. Rows of ended processes are
// skipped but left in place, as this only reads the table.
bool open_denies_delete(const std::string& key) {
    const auto rows = read_json("run/opens.json", nlohmann::json::array());
    if (!rows.is_array()) return false;
    for (const auto& row : rows) {
        if (row.value("key", std::string()) != key || owner_gone(row)) continue;
        if ((row.value("share", 0u) & FILE_SHARE_DELETE) == 0) return true;
    }
    return false;
}

DWORD stored_attributes(const std::string& key) {
    auto attrs = read_json("fs-attrs", nlohmann::json::object());
    // A file without an entry gives 0, the same as one with no stored attributes.
    return attrs.is_object() ? attrs.value(key, 0u) : 0u;
}

void store_attributes(const std::string& key, DWORD attributes) {
    update_json("fs-attrs", [&](nlohmann::json& attrs) {
        if (!attrs.is_object()) attrs = nlohmann::json::object();
        // Only these five bits are stored. FILE_ATTRIBUTE_NORMAL on its own therefore leaves 0 and
        // removes the entry.
        DWORD kept = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                   FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                   FILE_ATTRIBUTE_TEMPORARY);
        if (kept == 0) {
            if (!attrs.contains(key)) return false;
            attrs.erase(key);
        } else {
            // Returning false reports that nothing changed.
            if (attrs.value(key, 0u) == kept) return false;
            attrs[key] = kept;
        }
        return true;
    });
}

void forget_attributes(const std::string& key) { store_attributes(key, 0); }

}  // namespace lumra::sim
