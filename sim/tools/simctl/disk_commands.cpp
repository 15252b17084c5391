// The disk commands go through CreateFileW, SetFilePointerEx and ReadFile/WriteFile on
// "\\.\PhysicalDriveN", as a program on Windows would: the bytes of a VD disk travel through
// the miniport, the drive group's queues and the GPU kernels of the process that owns them.
#include "disk_commands.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive_hotplug.h"
#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/state.h"
#include "lumrasim/text.h"

namespace lumra::simctl {
namespace {

using nlohmann::json;

// Transfers go in pieces of this size (a whole number of 4096-byte sectors).
constexpr DWORD kChunkBytes = 1u << 20;

// Returns 2 for a wrong command line, while failures at run time return 1.
int usage() {
    std::fprintf(stderr,
                 "usage: simctl disk list [--json] | disk write N OFFSET FILE | disk read N OFFSET "
                 "LENGTH FILE |\n"
                 "       drive list [--json] | drive pull NAME | drive insert NAME\n");
    return 2;
}

std::string disk_path(int number) { return "\\\\.\\PhysicalDrive" + std::to_string(number); }

// A whole decimal number without sign or trailing text.
bool parse_u64(const std::string& text, uint64_t* value) {
    // strtoull alone would accept leading blanks and signs, and turn "-1" into
    // 18446744073709551615, so anything but digits is refused first.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull sets errno on overflow but does not reset it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

// Owns one open disk handle for the length of a scope. A failed open does not throw: callers test
// ok() first and take the reason from error().
class DiskHandle {
  public:
    DiskHandle(int number, DWORD access) {
        const std::u16string path = lumra::sim::utf8_to_utf16(disk_path(number));
        h_ = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
        // Saved at once, because later Windows calls may overwrite the last error.
        error_ = h_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    ~DiskHandle() {
        if (ok()) CloseHandle(h_);
    }
    // A copy would close the same handle a second time.
    DiskHandle(const DiskHandle&) = delete;
    DiskHandle& operator=(const DiskHandle&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    DWORD error() const { return error_; }
    HANDLE get() const { return h_; }

    // The disk's length in bytes, or -1 with the Windows error in `error`.
    int64_t length(DWORD* error) const {
        GET_LENGTH_INFORMATION info{};
        DWORD returned = 0;
        // Sets the caller's error only on failure, so a value already stored there survives a
        // success.
        if (!DeviceIoControl(h_, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info,
                             &returned, nullptr)) {
            *error = GetLastError();
            return -1;
        }
        return info.Length.QuadPart;
    }

  private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
    DWORD error_ = 0;
};

// Takes the error as an argument so that a caller can save it before cleaning up. Returns the exit
// code, to be passed straight on.
int fail(const std::string& what, DWORD error) {
    std::fprintf(stderr, "simctl: %s failed (%lu)\n", what.c_str(),
                 static_cast<unsigned long>(error));
    return 1;
}

// Collects the rows as JSON first and prints only after the loop, so a failure part-way leaves no
// half list on standard output. The table and the JSON come from the same rows.
int disk_list(bool as_json) {
    json disks = json::array();
    for (const auto& node :
         lumra::sim::devnodes_with_interface(lumra::sim::kGuidDevinterfaceDisk)) {
        // A negative number means there is no PhysicalDrive path to open.
        if (node.disk_number < 0) continue;
        json d{{"number", node.disk_number},
               {"path", disk_path(node.disk_number)},
               {"kind", lumra::sim::devnode_kind_name(node.kind)}};
        DiskHandle disk(node.disk_number, GENERIC_READ);
        // Begins as the error of the open; length replaces it only when the open worked and the
        // query failed, so the tests below cover both steps.
        DWORD error = disk.error();
        const int64_t size = disk.ok() ? disk.length(&error) : -1;
        // A disk that went away after the listing (its device disconnected meanwhile) is no
        // longer there to list.
        if (size < 0 && (error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_FILE_NOT_FOUND))
            continue;
        if (size < 0) return fail("reading the length of " + disk_path(node.disk_number), error);
        d["size"] = size;
        // The key is left out for other kinds, and the table then prints an empty column through
        // the default in value().
        if (node.kind == lumra::sim::DevnodeKind::vd_disk && node.data.is_object())
            d["nqn"] = node.data.value("nqn", "");
        disks.push_back(d);
    }
    // Compared as integers, so disk 10 comes after disk 2.
    std::sort(disks.begin(), disks.end(), [](const json& x, const json& y) {
        return x["number"].get<int>() < y["number"].get<int>();
    });
    if (as_json) {
        std::printf("%s\n", disks.dump(1).c_str());
        return 0;
    }
    std::printf("%-8s %-22s %-10s %16s  %s\n", "Number", "Path", "Kind", "Size", "NQN");
    for (const auto& d : disks) {
        std::printf("%-8d %-22s %-10s %16lld  %s\n", d["number"].get<int>(),
                    d["path"].get<std::string>().c_str(), d["kind"].get<std::string>().c_str(),
                    static_cast<long long>(d["size"].get<int64_t>()), d.value("nqn", "").c_str());
    }
    return 0;
}

// Sets the absolute start once. The transfers pass no OVERLAPPED, so each one continues where the
// previous one ended.
bool seek(HANDLE h, uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != FALSE;
}

// Writes the whole file at OFFSET of disk N.
int disk_write(const std::vector<std::string>& a) {
    uint64_t number = 0, offset = 0;
    // Six words: the program, "disk", "write", N, OFFSET and FILE.
    if (a.size() != 6 || !parse_u64(a[3], &number) || !parse_u64(a[4], &offset)) return usage();
    // Opened before the disk, so a missing input file ends the command without touching the disk.
    std::FILE* in = std::fopen(a[5].c_str(), "rb");
    if (!in) {
        std::fprintf(stderr, "simctl: cannot open %s\n", a[5].c_str());
        return 1;
    }
    DiskHandle disk(static_cast<int>(number), GENERIC_READ | GENERIC_WRITE);
    if (!disk.ok()) {
        std::fclose(in);
        return fail("opening " + disk_path(static_cast<int>(number)), disk.error());
    }
    if (!seek(disk.get(), offset)) {
        std::fclose(in);
        return fail("seeking", GetLastError());
    }
    std::vector<char> buf(kChunkBytes);
    uint64_t total = 0;
    for (;;) {
        // The last piece may be short: a file of 2,621,440 bytes goes in pieces of 1,048,576,
        // 1,048,576 and 524,288. A result of 0 means either the end or a read error, told apart
        // after the loop.
        const size_t n = std::fread(buf.data(), 1, buf.size(), in);
        if (n == 0) break;
        DWORD written = 0;
        if (!WriteFile(disk.get(), buf.data(), static_cast<DWORD>(n), &written, nullptr) ||
            written != n) {
            // Saved before fclose, which may change it. The offset reported is the start of the
            // failed piece; earlier pieces are already on the disk.
            const DWORD error = GetLastError();
            std::fclose(in);
            return fail("writing at offset " + std::to_string(offset + total), error);
        }
        total += n;
    }
    // Has to be asked before fclose, after which the stream may no longer be used.
    const bool read_error = std::ferror(in) != 0;
    std::fclose(in);
    if (read_error) {
        std::fprintf(stderr, "simctl: reading %s failed\n", a[5].c_str());
        return 1;
    }
    // Flushed before the byte count is printed, so a printed count means that the flush succeeded
    // too.
    if (!FlushFileBuffers(disk.get())) return fail("flushing", GetLastError());
    std::printf("%llu\n", static_cast<unsigned long long>(total));
    return 0;
}

// Reads LENGTH bytes at OFFSET of disk N into the file.
int disk_read(const std::vector<std::string>& a) {
    uint64_t number = 0, offset = 0, length = 0;
    if (a.size() != 7 || !parse_u64(a[3], &number) || !parse_u64(a[4], &offset) ||
        !parse_u64(a[5], &length))
        return usage();
    DiskHandle disk(static_cast<int>(number), GENERIC_READ);
    if (!disk.ok()) return fail("opening " + disk_path(static_cast<int>(number)), disk.error());
    if (!seek(disk.get(), offset)) return fail("seeking", GetLastError());
    // Mode "wb" empties an existing file, so it is opened only once the disk has been opened and
    // positioned.
    std::FILE* out = std::fopen(a[6].c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "simctl: cannot create %s\n", a[6].c_str());
        return 1;
    }
    std::vector<char> buf(kChunkBytes);
    uint64_t left = length;
    while (left > 0) {
        // A length of 1,500,000 is read as 1,048,576 and then 451,424 bytes; a length of 0 skips
        // the loop and leaves an empty file.
        const DWORD want = static_cast<DWORD>(left < kChunkBytes ? left : kChunkBytes);
        DWORD got = 0;
        // A short read counts as a failure even when ReadFile succeeds, so the file never passes
        // for complete with fewer than LENGTH bytes.
        if (!ReadFile(disk.get(), buf.data(), want, &got, nullptr) || got != want) {
            const DWORD error = GetLastError();
            std::fclose(out);
            // length - left is what has been copied so far, which makes this the disk offset of
            // the failed piece.
            return fail("reading at offset " + std::to_string(offset + length - left), error);
        }
        if (std::fwrite(buf.data(), 1, got, out) != got) {
            std::fclose(out);
            std::fprintf(stderr, "simctl: writing %s failed\n", a[6].c_str());
            return 1;
        }
        left -= got;
    }
    // fclose writes out what stdio still buffers, so a full target volume may show up only here.
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "simctl: writing %s failed\n", a[6].c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// The subcommand is the third word. Only list is checked for its word count here; write and read
// check their own.
int disk_command(const std::vector<std::string>& a) {
    if (a.size() < 3) return usage();
    if (a[2] == "list" && a.size() <= 4) {
        if (a.size() == 4 && a[3] != "--json") return usage();
        return disk_list(a.size() == 4);
    }
    if (a[2] == "write") return disk_write(a);
    if (a[2] == "read") return disk_read(a);
    return usage();
}

// Every namespace of the machine's NVMe controllers, named by the NQN the service keys its
// drives by, with the file that holds its bytes.
int drive_command(const std::vector<std::string>& a) {
    // Without exactly one name, pull and insert fall through to the test below, which refuses them
    // as it does any word but list.
    if (a.size() == 4 && a[2] == "pull") return drive_pull(a[3]);
    if (a.size() == 4 && a[2] == "insert") return drive_insert(a[3]);
    if (a.size() < 3 || a[2] != "list" || a.size() > 4 || (a.size() == 4 && a[3] != "--json"))
        return usage();
    const lumra::sim::Machine& machine = lumra::sim::current_machine();
    json drives = json::array();
    for (const auto& c : machine.nvme) {
        for (const auto& ns : c.namespaces) {
            // A controller named nvme0 with nsid 1 gives nvme0n1. The GUID is derived from the
            // controller alone, so its namespaces share it.
            drives.push_back({{"name", c.name + "n" + std::to_string(ns.nsid)},
                              {"guid", lumra::sim::nvme_effective_nqn(c)},
                              {"size", ns.bytes},
                              {"file", lumra::sim::state_root() + "/" + ns.backing_file}});
        }
    }
    // Four words can only mean --json at this point, as the other forms have returned above.
    if (a.size() == 4) {
        std::printf("%s\n", drives.dump(1).c_str());
        return 0;
    }
    std::printf("%-10s %14s  %-60s %s\n", "Name", "Size", "GUID", "File");
    for (const auto& d : drives) {
        std::printf("%-10s %14llu  %-60s %s\n", d["name"].get<std::string>().c_str(),
                    static_cast<unsigned long long>(d["size"].get<uint64_t>()),
                    d["guid"].get<std::string>().c_str(), d["file"].get<std::string>().c_str());
    }
    return 0;
}

}  // namespace lumra::simctl
