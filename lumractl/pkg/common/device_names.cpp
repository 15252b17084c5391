#include "pkg/common/device_names.h"

#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "internal/winsys/winsys.h"

namespace lumractl::common {
namespace fs = std::filesystem;

namespace {

// The host path of the entry itself: the mapping follows links, so only the folder goes
// through it and a link at the end stays a link.
std::string entry_path(const std::string& path) {
    fs::path p(path);
    return (fs::path(winsys::native_path(p.parent_path().generic_string())) / p.filename())
        .string();
}

// Resolves a link found at the Windows-side path; absolute targets are paths of the same
// namespace, so they go through the same mapping.
Error resolve_link(const std::string& path, std::string* resolved) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry_path(path), ec);
    if (ec) return Error::plain(ec.message());
    fs::path full = target.is_absolute() ? target : (fs::path(path).parent_path() / target);
    *resolved = full.lexically_normal().generic_string();
    return {};
}

}  // namespace

Error GetFSTABDevName(const std::string& device, std::string* name) {
    std::string path = device;
    if (device.rfind("UUID=", 0) == 0) path = "/dev/disk/by-uuid/" + device.substr(5);
    std::error_code ec;
    fs::file_status st = fs::symlink_status(entry_path(path), ec);
    if (ec || !fs::exists(st)) {
        return Error::plain("lstat " + path + ": " +
                            (ec ? ec.message() : "no such file or directory"));
    }
    if (fs::is_symlink(st)) {
        if (Error err = resolve_link(path, &path)) return err;
    }
    *name = fs::path(path).filename().string();
    return {};
}

std::string GetStripecacheBackendDev(const std::string& name) {
    winsys::ProgramResult table = winsys::run_program("dmsetup", {"table", "/dev/" + name});
    if (!table.started || table.exit_code != 0) return name;
    if (table.output.find("stripecache") == std::string::npos) return name;
    std::istringstream fields(table.output);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() < 5) return name;
    std::string resolved;
    if (resolve_link("/sys/dev/block/" + words[4], &resolved)) return name;
    return fs::path(resolved).filename().string();
}

}  // namespace lumractl::common
