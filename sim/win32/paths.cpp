// Windows paths onto the state directory.
#include "lumrasim/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "lumrasim/faults.h"
#include "lumrasim/machine.h"
#include "lumrasim/runtime.h"
#include "lumrasim/state.h"
#include "lumrasim/text.h"
#include "lumrasim/trace.h"

namespace lumra::sim {
namespace {

constexpr uint32_t kPathNotFound = 3;

bool is_sep(char c) { return c == '\\' || c == '/'; }

std::vector<std::string> split(std::string_view rest) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : rest) {
        if (is_sep(c)) {
            if (!cur.empty()) parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    return parts;
}

// The existing entry of `dir` whose name equals `name` without regard to ASCII case; the name
// as given when there is none.
std::string match_entry(const std::string& dir, const std::string& name) {
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) return name;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return name;
    std::string found = name;
    while (dirent* e = ::readdir(d)) {
        if (iequals(std::string_view(e->d_name), name)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

MappedPath map_drive(char drive, std::string_view rest, int depth);

// The drives and the C:\ tree come with the machine, which the first start of a state
// directory builds. A process may reach the file namespace before anything else built it: the
// service opens its stdout log during static initialisation.
void ensure_file_tree() {
    struct stat st;
    if (::stat(state_path("machine.json").c_str(), &st) == 0) return;
    try {
        ensure_machine_state();
    } catch (const std::exception& e) {
        trace::emit("fs.no_machine", {{"error", e.what()}});
    }
}

// Walks the components below a drive root, case-insensitively, never above the root, following
// symbolic links whose targets stay inside the state directory.
MappedPath walk(char drive, const std::vector<std::string>& input, int depth) {
    MappedPath out;
    ensure_file_tree();
    std::string droot = state_path(std::string("fs/") + drive);
    struct stat st;
    if (::stat(droot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        out.error = kPathNotFound;
        return out;
    }
    std::vector<std::string> comps;
    for (size_t i = 0; i < input.size(); ++i) {
        const std::string& c = input[i];
        if (c == ".") continue;
        if (c == "..") {
            if (!comps.empty()) comps.pop_back();
            continue;
        }
        std::string dir = droot;
        for (auto& p : comps) dir += "/" + p;
        std::string name = match_entry(dir, c);
        std::string full = dir + "/" + name;
        if (depth < 8 && ::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlink(full.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = 0;
                std::string t(target);
                std::string remaining;
                for (size_t j = i + 1; j < input.size(); ++j) remaining += "/" + input[j];
                std::string sroot = state_root();
                if (t.rfind(sroot + "/", 0) == 0) {
                    // A host path inside the state directory: back to its sim form.
                    std::string rel = t.substr(sroot.size() + 1);
                    if (rel.rfind("fs/", 0) == 0 && rel.size() >= 4)
                        return map_drive(rel[3], rel.substr(4) + remaining, depth + 1);
                    out.error = kPathNotFound;
                    return out;
                }
                if (!t.empty() && t[0] == '/') return map_drive(drive, t + remaining, depth + 1);
                std::string base;
                for (auto& p : comps) base += "/" + p;
                return map_drive(drive, base + "/" + t + remaining, depth + 1);
            }
        }
        comps.push_back(name);
    }
    out.kind = PathKind::file;
    out.host = droot;
    std::string key(1, static_cast<char>(drive + 32));
    key += ":";
    for (auto& p : comps) {
        out.host += "/" + p;
        key += "\\" + ascii_lower(p);
    }
    if (comps.empty()) key += "\\";
    out.key = key;
    return out;
}

MappedPath map_drive(char drive, std::string_view rest, int depth) {
    if (drive >= 'a' && drive <= 'z') drive = static_cast<char>(drive - 32);
    return walk(drive, split(rest), depth);
}

bool is_drive_spec(std::string_view p) {
    return p.size() >= 2 && p[1] == ':' &&
           ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

}  // namespace

MappedPath map_path_utf8(std::string_view p) {
    MappedPath out;
    if (p.empty()) {
        out.error = kPathNotFound;
        return out;
    }
    if (iequals(p, "nul") || iequals(p, "\\\\.\\nul")) {
        out.kind = PathKind::null_device;
        out.key = "nul";
        return out;
    }
    if (p.size() >= 4 && is_sep(p[0]) && is_sep(p[1]) && (p[2] == '?' || p[2] == '.') &&
        is_sep(p[3])) {
        std::string_view rest = p.substr(4);
        // "\\?\C:\..." and "\\.\C:\..." are file paths; "\\.\C:" alone is the volume.
        if (is_drive_spec(rest) && rest.size() > 2 && is_sep(rest[2]))
            return map_drive(rest[0], rest.substr(2), 0);
        out.kind = PathKind::device;
        out.key = ascii_lower(p);
        return out;
    }
    if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
        out.error = kPathNotFound;  // network paths do not exist on the simulated host
        return out;
    }
    if (is_drive_spec(p)) return map_drive(p[0], p.substr(2), 0);
    if (is_sep(p[0])) return map_drive('C', p, 0);
    // Relative: the caller's real working directory.
    std::string rel(p);
    for (auto& c : rel)
        if (c == '\\') c = '/';
    std::error_code ec;
    auto abs = (std::filesystem::current_path(ec) / rel).lexically_normal();
    out.kind = PathKind::file;
    out.host = abs.string();
    out.key = ascii_lower(out.host);
    return out;
}

MappedPath map_path(std::u16string_view p) { return map_path_utf8(utf16_to_utf8(p)); }

std::string native_path(std::string_view p) {
    ensure_runtime();
    MappedPath m = map_path_utf8(p);
    if (auto f = SIM_FAULT_POINT("fs.native_path", {{"path", std::string(p)}})) {
        static std::atomic<int> serial{0};
        std::string base = state_path("run/unusable");
        std::string leaf = m.host.empty() ? "file" : std::filesystem::path(m.host).filename().string();
        if (f.params.is_object() && f.params.contains("folder")) {
            // A folder where the library expects its file.
            std::string dir = base + "/dir-" + std::to_string(++serial) + "/" + leaf;
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            return dir;
        }
        return base + "/missing-" + std::to_string(++serial) + "/" + leaf;
    }
    if (m.kind == PathKind::null_device) return "/dev/null";
    if (m.kind == PathKind::invalid) return state_path("run/unusable/no-such-drive/file");
    if (m.kind != PathKind::file) return m.host.empty() ? std::string(p) : m.host;
    return m.host;
}

std::string native_path(std::u16string_view p) { return native_path(utf16_to_utf8(p)); }

}  // namespace lumra::sim
