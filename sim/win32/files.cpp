// CreateFile and the file-namespace calls over the simulated C:\ tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <windows.h>

#include "file_object.h"
#include "lumrasim/device_object.h"
#include "lumrasim/paths.h"
#include "lumrasim/runtime.h"
#include "lumrasim/text.h"
#include "lumrasim/trace.h"

namespace lumra::sim {
// Carries out the CreateFile, attribute, directory, delete, move and find calls on host files that
// stand in for the simulated drive. The exported functions at the end turn narrow or null names
// into UTF-16 and call the helpers above them. A path helper first offers the call to a fault
// point, then maps the path, checks the Windows rules that the host does not enforce, and only
// then makes the POSIX call. Failures go to the thread's last error, with errno translated where
// no closer code is picked by hand. Attributes and share modes live outside the host file, so a
// successful change has to update those records too.
DWORD win32_from_errno(int e);
}

using namespace lumra::sim;

namespace {

// A null name becomes an empty string, so the narrow calls treat null just as the wide ones do
// with u"".
std::u16string widen(LPCSTR s) { return s ? utf8_to_utf16(s) : std::u16string(); }

// Uses stat, so a symbolic link to a folder counts as a folder, while a regular file in the
// parent's place counts as missing.
bool parent_exists(const std::string& host) {
    struct stat st;
    auto parent = std::filesystem::path(host).parent_path();
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Missing leaf: 2; missing folder on the way: 3.
DWORD missing_error(const std::string& host) {
    return parent_exists(host) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Opens a path that names a device instead of a file. Existence, attributes and the open table
// play no part here: open_device alone decides. The trace event is emitted for failed opens too,
// with the result code in it.
HANDLE open_device_path(const std::u16string& path, DWORD access, DWORD share, DWORD flags) {
    DeviceOpenRequest req{path, access, share, flags};
    std::shared_ptr<DeviceObject> device;
    DWORD rc = open_device(req, device);
    trace::emit("device.open", {{"path", utf16_to_utf8(path)}, {"access", access}, {"result", rc}});
    // A zero result without a device is still a failure, and it needs a code of its own because rc
    // would report success.
    if (rc != 0 || !device) {
        set_error(rc ? rc : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto h = std::make_shared<DeviceHandle>();
    h->device = std::move(device);
    h->path = path;
    h->access = access;
    h->flags = flags;
    return insert_handle(h);
}

// What a handle to an opened folder refers to. It holds no host descriptor, and it refuses reads
// and writes with a zero byte count, so the handle serves for calls that need only its path or its
// identity.
class DirObject : public IoObject {
public:
    std::string key;
    const char* kind() const override { return "directory"; }
    DWORD read(void*, DWORD, DWORD* done, const OVERLAPPED*) override {
        *done = 0;
        return ERROR_INVALID_FUNCTION;
    }
    DWORD write(const void*, DWORD, DWORD* done, const OVERLAPPED*) override {
        *done = 0;
        return ERROR_INVALID_FUNCTION;
    }
    std::string path_key() const override { return key; }
};

// The order of the checks decides which error a caller sees when several apply: disposition, path
// kind, directory rules, disposition against existence, read-only, parent folder, sharing. Nothing
// on the host changes before open() runs.
HANDLE create_file(const std::u16string& path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) {
    ensure_runtime();
    std::string utf8 = utf16_to_utf8(path);
    if (auto f = SIM_FAULT_POINT("win32.CreateFileW", {{"path", utf8}, {"access", access},
                                                       {"disposition", disposition}})) {
        fail_with(f);
        return INVALID_HANDLE_VALUE;
    }
    // The five dispositions are consecutive, from CREATE_NEW = 1 to TRUNCATE_EXISTING = 5, so two
    // comparisons reject 0 and 6 alike.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        set_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    MappedPath m = map_path(path);
    if (m.kind == PathKind::invalid) {
        set_error(m.error ? m.error : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The null device opens with whichever valid disposition is given, and it takes no row in the
    // open table, so share modes never conflict on it.
    if (m.kind == PathKind::null_device) {
        auto n = std::make_shared<NullObject>();
        n->access = access;
        return insert_handle(n);
    }
    if (m.kind == PathKind::device) return open_device_path(path, access, share, flags);

    struct stat st;
    bool exists = ::stat(m.host.c_str(), &st) == 0;
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS and a disposition that neither creates
    // nor empties, which leaves OPEN_EXISTING and OPEN_ALWAYS. This branch returns before
    // register_open, so an open folder does not count in sharing checks.
    if (exists && S_ISDIR(st.st_mode)) {
        if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || disposition == CREATE_NEW ||
            disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
            set_error(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        auto d = std::make_shared<DirObject>();
        d->key = m.key;
        d->access = access;
        return insert_handle(d);
    }
    bool wants_write = access & (GENERIC_WRITE | FILE_WRITE_DATA | GENERIC_ALL);
    // A missing file starts from 0 even if a record is left under its key, so old attributes
    // cannot leak into a new file.
    DWORD attrs = exists ? stored_attributes(m.key) : 0;
    // The low 16 bits of flags carry attributes and the higher bits carry FILE_FLAG_ values.
    // NORMAL means "no other attribute" and is not stored: HIDDEN | NORMAL is 0x82 and becomes
    // 0x02, and a FILE_FLAG_DELETE_ON_CLOSE beside it is masked off.
    DWORD given = flags & 0xFFFF & ~FILE_ATTRIBUTE_NORMAL;
    switch (disposition) {
        case CREATE_NEW:
            if (exists) {
                set_error(ERROR_FILE_EXISTS);
                return INVALID_HANDLE_VALUE;
            }
            break;
        case OPEN_EXISTING:
        case TRUNCATE_EXISTING:
            if (!exists) {
                set_error(missing_error(m.host));
                return INVALID_HANDLE_VALUE;
            }
            // Truncating needs write access. A missing file is reported first, so this error
            // implies that the file exists.
            if (disposition == TRUNCATE_EXISTING && !wants_write) {
                set_error(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            break;
        case CREATE_ALWAYS:
            // Windows refuses to replace a hidden or system file unless the caller names the
            // same attributes.
            if (exists && (((attrs & FILE_ATTRIBUTE_HIDDEN) && !(given & FILE_ATTRIBUTE_HIDDEN)) ||
                           ((attrs & FILE_ATTRIBUTE_SYSTEM) && !(given & FILE_ATTRIBUTE_SYSTEM)))) {
                set_error(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            break;
        default:
            break;
    }
    // Creating over or truncating a read-only file is refused even when the caller asks for read
    // access alone, because both would discard its contents. A plain read of it passes.
    if (exists && (attrs & FILE_ATTRIBUTE_READONLY) &&
        (wants_write || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        set_error(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Only the creating dispositions get here with a missing file. Testing the folder now, before
    // the open is registered, means this failure has nothing to undo.
    if (!exists && !parent_exists(m.host)) {
        set_error(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    uint64_t open_id = 0;
    // Registration comes before open() because O_TRUNC empties the file at once: a caller who is
    // about to get a sharing error must not have destroyed the data of the handle that blocks it.
    // From here on, a failure has to give the row back.
    if (DWORD rc = register_open(m.key, access, share, &open_id)) {
        set_error(rc);
        return INVALID_HANDLE_VALUE;
    }
    // Write access opens the descriptor for reading as well. O_CLOEXEC keeps it out of programs
    // the process starts.
    int oflags = O_CLOEXEC | (wants_write ? O_RDWR : O_RDONLY);
    if (!exists) oflags |= O_CREAT;
    if (exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) oflags |= O_TRUNC;
    int fd = ::open(m.host.c_str(), oflags, 0644);
    if (fd < 0) {
        // errno is translated before unregister_open, whose own system calls could overwrite it.
        DWORD rc = win32_from_errno(errno);
        unregister_open(open_id);
        // ENOENT does not tell a missing file from a missing folder, so missing_error looks at the
        // parent and picks 2 or 3.
        set_error(rc == ERROR_FILE_NOT_FOUND ? missing_error(m.host) : rc);
        return INVALID_HANDLE_VALUE;
    }
    // A new file gets just the given attributes, since attrs is 0. CREATE_ALWAYS adds them to the
    // old ones: a file with ARCHIVE (0x20) recreated with HIDDEN (0x02) ends with 0x22. Opening an
    // existing file in another way leaves its record alone.
    if (!exists || disposition == CREATE_ALWAYS) store_attributes(m.key, attrs | given);
    auto file = std::make_shared<FileObject>(fd, true);
    file->key = m.key;
    file->host = m.host;
    file->access = access;
    file->flags = flags;
    file->open_id = open_id;
    file->delete_on_close = flags & FILE_FLAG_DELETE_ON_CLOSE;
    HANDLE h = insert_handle(file);
    // The open has succeeded and the handle is valid. The code only tells the caller that the file
    // was there before, and it is set last so that no earlier step can overwrite it.
    if (exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS))
        set_error(ERROR_ALREADY_EXISTS);
    return h;
}

// Combines the stored attributes with the directory bit, which comes from the host. Devices and
// the null device have no attributes and fail like a missing file.
DWORD file_attributes(const std::u16string& path) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.GetFileAttributesW", {{"path", utf16_to_utf8(path)}})) {
        fail_with(f);
        return INVALID_FILE_ATTRIBUTES;
    }
    MappedPath m = map_path(path);
    if (m.kind != PathKind::file) {
        set_error(m.error ? m.error : ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (::stat(m.host.c_str(), &st) != 0) {
        set_error(missing_error(m.host));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attrs = stored_attributes(m.key);
    if (S_ISDIR(st.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
    // NORMAL stands alone by definition, so it is returned only when no other bit is set. This
    // also keeps a successful result from being 0.
    return attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
}

// Replaces the whole stored set instead of adding to it, so a caller who wants to keep a bit must
// pass it again.
BOOL set_file_attributes(const std::u16string& path, DWORD attrs) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.SetFileAttributesW", {{"path", utf16_to_utf8(path)}}))
        return fail_with(f);
    MappedPath m = map_path(path);
    struct stat st;
    if (m.kind != PathKind::file || ::stat(m.host.c_str(), &st) != 0) {
        set_error(m.kind == PathKind::file ? missing_error(m.host) : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Both bits are worked out again by file_attributes and must not be stored. Passing NORMAL
    // alone therefore stores 0, which is how a caller clears READONLY.
    store_attributes(m.key, attrs & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL));
    return TRUE;
}

BOOL create_directory(const std::u16string& path) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CreateDirectoryW", {{"path", utf16_to_utf8(path)}}))
        return fail_with(f);
    MappedPath m = map_path(path);
    if (m.kind != PathKind::file) {
        set_error(m.error ? m.error : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (::mkdir(m.host.c_str(), 0755) != 0) {
        // mkdir reports EEXIST for a file of that name as well as for a folder, and both become
        // ERROR_ALREADY_EXISTS.
        set_error(errno == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL remove_directory(const std::u16string& path) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.RemoveDirectoryW", {{"path", utf16_to_utf8(path)}}))
        return fail_with(f);
    MappedPath m = map_path(path);
    if (m.kind != PathKind::file) {
        set_error(m.error ? m.error : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (::rmdir(m.host.c_str()) != 0) {
        // One saved value feeds the whole chain, because missing_error calls stat and can change
        // errno. ENOENT becomes 2 when only the folder itself is missing and 3 when its parent is
        // missing too.
        int e = errno;
        set_error(e == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY
                  : e == ENOTDIR ? ERROR_DIRECTORY
                  : e == ENOENT  ? missing_error(m.host)
                                 : win32_from_errno(e));
        return FALSE;
    }
    // Without this, a file or folder created later under the same name could pick up the
    // attributes of the removed one.
    forget_attributes(m.key);
    return TRUE;
}

BOOL delete_file(const std::u16string& path) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.DeleteFileW", {{"path", utf16_to_utf8(path)}}))
        return fail_with(f);
    MappedPath m = map_path(path);
    if (m.kind != PathKind::file) {
        set_error(m.error ? m.error : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    struct stat st;
    // lstat looks at the link itself, as unlink does, so a symbolic link whose target is gone can
    // still be deleted.
    if (::lstat(m.host.c_str(), &st) != 0) {
        set_error(missing_error(m.host));
        return FALSE;
    }
    // The host would let a read-only file be unlinked, since it checks the folder's permissions
    // and not this record. The Windows rule has to be applied here.
    if (S_ISDIR(st.st_mode) || (stored_attributes(m.key) & FILE_ATTRIBUTE_READONLY)) {
        set_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (open_denies_delete(m.key)) {
        set_error(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (::unlink(m.host.c_str()) != 0) {
        set_error(win32_from_errno(errno));
        return FALSE;
    }
    // The record goes only after unlink has succeeded, so a failed delete leaves the file with its
    // attributes.
    forget_attributes(m.key);
    return TRUE;
}

// Renames a file or folder and takes its attributes along. All refusals come before rename(), so a
// refused move leaves both names as they were.
BOOL move_file(const std::u16string& from, const std::u16string& to, DWORD flags) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.MoveFileExW",
                                 {{"path", utf16_to_utf8(from)}, {"to", utf16_to_utf8(to)}}))
        return fail_with(f);
    MappedPath a = map_path(from), b = map_path(to);
    if (a.kind != PathKind::file || b.kind != PathKind::file) {
        set_error(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    struct stat st;
    if (::lstat(a.host.c_str(), &st) != 0) {
        set_error(missing_error(a.host));
        return FALSE;
    }
    struct stat dst;
    bool target_exists = ::lstat(b.host.c_str(), &dst) == 0;
    // rename() would silently replace an existing file, so the caller's consent has to be checked
    // first.
    if (target_exists && !(flags & MOVEFILE_REPLACE_EXISTING)) {
        set_error(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (target_exists && (stored_attributes(b.key) & FILE_ATTRIBUTE_READONLY)) {
        set_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // An open that does not share delete holds its file in place, under either name.
    if (open_denies_delete(a.key) || (target_exists && open_denies_delete(b.key))) {
        set_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // rename() gives ENOENT for a missing source and for a missing target folder alike. The source
    // was found above, and this test gives the folder its own code, 3.
    if (!parent_exists(b.host)) {
        set_error(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // rename() replaces the target atomically: the temp-and-rename save depends on it.
    if (::rename(a.host.c_str(), b.host.c_str()) != 0) {
        set_error(win32_from_errno(errno));
        return FALSE;
    }
    // Syncing the target's folder asks the host to put the new directory entry on disk. The rename
    // has already happened, so failing to open the folder does not turn the move into a failure.
    if (flags & MOVEFILE_WRITE_THROUGH) {
        int dfd = ::open(std::filesystem::path(b.host).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    // The attributes are read before either key changes, so a move onto the same key keeps them. A
    // replaced target loses its own and takes those of the source.
    DWORD attrs = stored_attributes(a.key);
    forget_attributes(a.key);
    store_attributes(b.key, attrs);
    return TRUE;
}

// FindFirstFile: ".", ".." and then the entries in ascending byte order of their names.
class FindObject : public KernelObject {
public:
    // One match as it stood during the scan. The size is in bytes and the time in nanoseconds
    // since the Unix epoch; both are 0 for "." and "..".
    struct Entry {
        std::string name;
        DWORD attrs;
        uint64_t size;
        int64_t mtime_ns;
    };
    // The full result, collected by find_first before the handle exists. Files added or removed
    // later do not change a search under way.
    std::vector<Entry> entries;
    // Index of the entry to hand out next. Once it equals entries.size() the search is over and
    // stays over.
    size_t next = 0;
    const char* kind() const override { return "find"; }
};

// Matches in one pass and remembers only the latest '*', which is enough because a later star
// makes earlier choices irrelevant. An empty pattern matches no file name.
bool wildcard(const std::string& pattern, const std::string& name) {
    // '*' and '?' as Windows matches them, without regard to case; "*.*" matches every name.
    if (pattern == "*" || pattern == "*.*") return true;
    std::string p = ascii_lower(pattern), n = ascii_lower(name);
    // star is the position of the last '*' and mark is where the text it covers ends. For "a*c"
    // against "abcc", the star first covers nothing, then "b"; 'c' matches but a letter is left
    // over, so it stretches to "bc" and the last 'c' completes the match.
    size_t pi = 0, ni = 0, star = std::string::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
            ++pi, ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ni;
        } else if (star != std::string::npos) {
            // On a mismatch the star takes one more character and matching resumes just behind it.
            // mark only grows, so the loop ends.
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

// Reads the whole folder, filters and sorts it, and gives out a handle only if something matched.
// Wildcards work in the last component alone, since the part before it is mapped as an ordinary
// folder.
HANDLE find_first(const std::u16string& spec, std::shared_ptr<FindObject>& out) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.FindFirstFileW", {{"path", utf16_to_utf8(spec)}})) {
        fail_with(f);
        return INVALID_HANDLE_VALUE;
    }
    std::string s = utf16_to_utf8(spec);
    size_t cut = s.find_last_of("\\/");
    // The separator stays with the folder: "C:\\*" splits into "C:\\" and "*", because "C:"
    // without it would not name the root. A spec that ends in a separator leaves an empty pattern
    // and finds nothing.
    std::string dir = cut == std::string::npos ? "." : s.substr(0, cut + 1);
    std::string pattern = cut == std::string::npos ? s : s.substr(cut + 1);
    MappedPath m = map_path_utf8(dir);
    struct stat st;
    if (m.kind != PathKind::file || ::stat(m.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        set_error(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<FindObject>();
    std::vector<FindObject::Entry> names;
    if (DIR* d = ::opendir(m.host.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (!wildcard(pattern, name)) continue;
            struct stat es;
            // An entry that vanished since readdir, or a link without a target, is left out and
            // does not fail the search.
            if (::stat((m.host + "/" + name).c_str(), &es) != 0) continue;
            std::string key = m.key;
            // The folder's key may already end in a backslash. Doubling it would build a key under
            // which no attributes were stored.
            if (key.empty() || key.back() != '\\') key += "\\";
            DWORD attrs = stored_attributes(key + ascii_lower(name));
            if (S_ISDIR(es.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
            names.push_back({name, attrs ? attrs : FILE_ATTRIBUTE_NORMAL, uint64_t(es.st_size),
                             int64_t(es.st_mtim.tv_sec) * 1000000000 + es.st_mtim.tv_nsec});
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return a.name < b.name; });
    // The dot entries are added after sorting, because a name such as "!a" sorts before ".". One
    // test decides for both: "*" includes them and "*.txt" does not.
    if (wildcard(pattern, ".")) {
        find->entries.push_back({".", FILE_ATTRIBUTE_DIRECTORY, 0, 0});
        find->entries.push_back({"..", FILE_ATTRIBUTE_DIRECTORY, 0, 0});
    }
    for (auto& n : names) find->entries.push_back(n);
    if (find->entries.empty()) {
        set_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    out = find;
    return insert_handle(find);
}

// A FILETIME counts 100-nanosecond ticks from 1601, and the constant is the distance from there to
// 1970. One second, 1000000000 ns, is 10000000 ticks and gives 116444736010000000. The result is
// then split into two 32-bit halves.
FILETIME to_filetime(int64_t unix_ns) {
    uint64_t t = uint64_t(unix_ns / 100) + 116444736000000000ULL;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// Hands out one entry for both the first and the next calls, wide or narrow. Only the name differs
// between the two structures, so fill writes the name and the rest is shared.
template <class Data, class Fill>
BOOL find_next(HANDLE h, Data* data, Fill fill) {
    auto find = handle_as<FindObject>(h);
    if (!find) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (find->next >= find->entries.size()) {
        set_error(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const auto& e = find->entries[find->next++];
    // The zeros also end the name: the fill functions copy no terminator and rely on this.
    std::memset(data, 0, sizeof(Data));
    data->dwFileAttributes = e.attrs;
    // A size of 5 GiB, 0x140000000, is returned as high 1 and low 0x40000000.
    data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(e.size);
    data->ftLastWriteTime = data->ftCreationTime = data->ftLastAccessTime = to_filetime(e.mtime_ns);
    fill(e.name, data);
    return TRUE;
}

void fill_w(const std::string& name, WIN32_FIND_DATAW* d) {
    std::u16string w = utf8_to_utf16(name);
    // At most 259 units are copied, so the last element of the 260-unit array keeps the zero that
    // find_next put there.
    size_t n = std::min<size_t>(w.size(), MAX_PATH - 1);
    std::memcpy(d->cFileName, w.data(), n * sizeof(WCHAR));
}

// Copies the UTF-8 bytes unchanged. The narrow calls also read names as UTF-8, so a name found
// here can be passed back to CreateFileA.
void fill_a(const std::string& name, WIN32_FIND_DATAA* d) {
    size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::memcpy(d->cFileName, name.data(), n);
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                          DWORD disposition, DWORD flags, HANDLE) {
    // A null name is refused here, while the other calls in this group go on with an empty path.
    if (!name) {
        set_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return create_file(name, access, share, disposition, flags);
}

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                          DWORD disposition, DWORD flags, HANDLE tmpl) {
    if (!name) {
        set_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string w = widen(name);
    return CreateFileW(w.c_str(), access, share, sa, disposition, flags, tmpl);
}

DWORD WINAPI GetFileAttributesW(LPCWSTR name) { return file_attributes(name ? name : u""); }
DWORD WINAPI GetFileAttributesA(LPCSTR name) { return file_attributes(widen(name)); }
BOOL WINAPI SetFileAttributesW(LPCWSTR name, DWORD a) { return set_file_attributes(name ? name : u"", a); }
BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD a) { return set_file_attributes(widen(name), a); }
BOOL WINAPI CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) { return create_directory(name ? name : u""); }
BOOL WINAPI CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) { return create_directory(widen(name)); }
BOOL WINAPI RemoveDirectoryW(LPCWSTR name) { return remove_directory(name ? name : u""); }
BOOL WINAPI RemoveDirectoryA(LPCSTR name) { return remove_directory(widen(name)); }
BOOL WINAPI DeleteFileW(LPCWSTR name) { return delete_file(name ? name : u""); }
BOOL WINAPI DeleteFileA(LPCSTR name) { return delete_file(widen(name)); }
BOOL WINAPI MoveFileExW(LPCWSTR a, LPCWSTR b, DWORD flags) {
    return move_file(a ? a : u"", b ? b : u"", flags);
}
BOOL WINAPI MoveFileExA(LPCSTR a, LPCSTR b, DWORD flags) { return move_file(widen(a), widen(b), flags); }

HANDLE WINAPI FindFirstFileW(LPCWSTR spec, LPWIN32_FIND_DATAW data) {
    std::shared_ptr<FindObject> find;
    HANDLE h = find_first(spec ? spec : u"", find);
    // The first entry goes out through find_next, so the next call continues with the second.
    // find_first gives no handle for an empty result, so there is an entry to return.
    if (h != INVALID_HANDLE_VALUE) find_next(h, data, fill_w);
    return h;
}

HANDLE WINAPI FindFirstFileA(LPCSTR spec, LPWIN32_FIND_DATAA data) {
    std::shared_ptr<FindObject> find;
    HANDLE h = find_first(widen(spec), find);
    if (h != INVALID_HANDLE_VALUE) find_next(h, data, fill_a);
    return h;
}

BOOL WINAPI FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) { return find_next(h, data, fill_w); }
BOOL WINAPI FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) { return find_next(h, data, fill_a); }

BOOL WINAPI FindClose(HANDLE h) {
    // The type check comes first so that a file or device handle passed here is refused and stays
    // open.
    if (!handle_as<FindObject>(h) || !close_handle(h)) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
