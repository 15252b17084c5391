// update mount_dependency: binds every file system mounted from one of the product's virtual
// drives to the storage service's systemd unit through a drop-in, so that such mounts start
// after the service and stop with it, and removes the drop-ins of mounts that are gone.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "internal/luoutput/command_result.h"
#include "internal/subcmd/subcommands.h"
#include "internal/winsys/winsys.h"
#include "pkg/common/device_names.h"

namespace lumractl::subcmd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFstab = "/etc/fstab";
constexpr const char* kUnitFolder = "/etc/systemd/system";
// The exact text is also how the command knows its own files: remove_stale deletes an
// override.conf only if its content equals this string. After a change here, drop-ins written with
// the old text would no longer be recognised as ours.
constexpr const char* kDropIn = "[Unit]\nBindsTo=lumra.service\nAfter=lumra.service\n";
// The limit applies to each call of replace_count; characters after the 128th replacement are kept
// unchanged.
constexpr int kMaxReplacements = 128;

// Passed from check to run: check fills depended from the file-system table, and remove_stale adds
// to removed. Both hold mount points and not unit names.
struct Result {
    std::vector<std::string> depended;
    std::vector<std::string> removed;
};

// The paths in this code are written in Linux form and must go through here before they reach the
// file system.
std::string host(const std::string& path) { return winsys::native_path(path); }

std::string replace_count(std::string text, char from, char to) {
    int done = 0;
    for (char& c : text) {
        if (done == kMaxReplacements) break;
        if (c == from) {
            c = to;
            ++done;
        }
    }
    return text;
}

// An fstab field with its octal escapes ("\040" for a blank) decoded.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash. In "/my\040disk" the digits 040 are octal
        // for 32, a blank, which gives "/my disk". A backslash without three octal digits after it
        // is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(),
                                                  [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                // Skips the three digits; the loop's own increment then steps past the backslash.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

struct MountEntry {
    std::string device, mount_point;
};

// The entries of the file-system table; an unreadable table or a malformed line is an error.
Error parse_fstab(std::vector<MountEntry>* entries) {
    std::ifstream in(host(kFstab));
    if (!in) {
        return Error::plain(std::string("open ") + kFstab + ": " + std::strerror(errno));
    }
    // Blank lines and comments are counted too, so the number in an error message is the real line
    // in the table.
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        // The emptiness test must come first, because a blank line has no fields[0] to look at.
        if (fields.empty() || fields[0][0] == '#') continue;
        // Device and mount point are required, and up to four more fields may follow. One bad line
        // fails the whole command, and entries already read are not acted on.
        if (fields.size() < 2 || fields.size() > 6) {
            return Error::plain("Syntax error at line " + std::to_string(number) + ": " + line);
        }
        entries->push_back({unescape(fields[0]), unescape(fields[1])});
    }
    return {};
}

// Reads and decides but writes nothing, so a stray argument or a broken table is reported before
// any drop-in is touched.
Error check(cli::Command& cmd, const cli::Args& args, Result* result) {
    *result = {};
    if (!args.empty()) return report(cmd, luoutput::SyntaxError("Requires no argument"));
    std::vector<MountEntry> entries;
    if (Error err = parse_fstab(&entries)) return report(cmd, err);
    for (const MountEntry& e : entries) {
        std::string name;
        // A device that cannot be resolved is skipped and is no error, so an entry for an absent
        // disk does not block the others.
        if (common::GetFSTABDevName(e.device, &name)) continue;
        // rfind with position 0 is a prefix test. A name beginning with dm is first replaced by
        // the backend device that is looked up for it, and only then tested for luvd; the order
        // lets such a mount count as well.
        if (name.rfind("dm", 0) == 0) name = common::GetStripecacheBackendDev(name);
        if (name.rfind("luvd", 0) == 0) result->depended.push_back(e.mount_point);
    }
    return {};
}

// Drop-ins of ours whose mount is no longer on a virtual drive go; any other file stays.
void remove_stale(Result* result) {
    static const std::regex kUnit("^/etc/systemd/system/(.+)\\.mount\\.d/override\\.conf$");
    std::error_code ec;
    std::vector<std::string> folders;
    // With the error code passed in, a missing unit folder gives an empty loop and no exception.
    // Names are collected first and handled afterwards, so nothing is deleted while the folder is
    // being read.
    for (const auto& entry : fs::directory_iterator(host(kUnitFolder), ec)) {
        const std::string name = entry.path().filename().string();
        // The suffix ".mount.d" is 8 characters long, and the longer-than-8 test demands a unit
        // name in front of it.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".mount.d") == 0)
            folders.push_back(name);
    }
    // Directory order is unspecified; sorting makes the order of the reported removals repeatable.
    std::sort(folders.begin(), folders.end());
    for (const std::string& folder : folders) {
        const std::string file = std::string(kUnitFolder) + "/" + folder + "/override.conf";
        std::ifstream in(host(file), std::ios::binary);
        if (!in) continue;
        std::ostringstream content;
        content << in.rdbuf();
        // Closed before the removal below, since on Windows an open file can block its own
        // deletion.
        in.close();
        std::smatch m;
        // The pattern is matched against the Linux form of the path, not the converted one. Its
        // group 1 is the unit name, such as mnt-old, which becomes /mnt/old.
        if (content.str() != kDropIn || !std::regex_match(file, m, kUnit)) continue;
        const std::string mount_point = "/" + replace_count(m[1].str(), '-', '/');
        if (std::find(result->depended.begin(), result->depended.end(), mount_point) !=
            result->depended.end())
            continue;
        result->removed.push_back(mount_point);
        fs::remove(host(file), ec);
        // fs::remove deletes a directory only when it is empty, so a folder that holds other
        // drop-ins stays. The error code keeps that from throwing.
        fs::remove(host(std::string(kUnitFolder) + "/" + folder), ec);
    }
}

void write_drop_ins(const Result& result) {
    for (const std::string& mount_point : result.depended) {
        // The leading slash is dropped before the rest are replaced: /data/vol1 becomes
        // data-vol1.mount.d.
        const std::string folder = std::string(kUnitFolder) + "/" +
                                   replace_count(mount_point.substr(1), '/', '-') + ".mount.d";
        std::error_code ec;
        fs::create_directories(host(folder), ec);
        // A folder that cannot be created is passed over, and the remaining mount points are still
        // handled.
        if (ec) continue;
        std::ofstream(host(folder + "/override.conf"), std::ios::binary | std::ios::trunc)
            << kDropIn;
    }
}

Error run(cli::Command& cmd, Result& result) {
    // Removal has to come before writing. A drop-in deleted in the first step whose mount is still
    // listed is then written again by the second; the other way round it would be lost.
    remove_stale(&result);
    write_drop_ins(result);
    Error err;
    // systemd reads unit files into memory, so changed drop-ins have no effect until it reloads
    // them. The reload runs even when nothing changed.
    winsys::ProgramResult reload = winsys::run_program("systemctl", {"daemon-reload"});
    // Separates a program that did not start or reported an error from one that ran and returned a
    // nonzero code. Either becomes the command's error, while the file changes already made stay
    // in place.
    if (!reload.started || !reload.error.empty()) {
        err = Error::plain(reload.error.empty() ? "systemctl could not be started" : reload.error);
    } else if (reload.exit_code != 0) {
        err = Error::plain("exit status " + std::to_string(reload.exit_code));
    }
    luoutput::Json json = luoutput::Json::object();
    json["DependedMountPoints"] = result.depended;
    json["RemovedDependencies"] = result.removed;
    luoutput::OutputCommandResult(
        cmd, err, luoutput::ResultView{json, [result](cli::Command& c) {
                                           for (const auto& m : result.depended)
                                               luoutput::PrintCommandResult(
                                                   c, {}, "Added mount point: " + m);
                                           for (const auto& m : result.removed)
                                               luoutput::PrintCommandResult(
                                                   c, {}, "Removed mount point: " + m);
                                       }});
    return err;
}

}  // namespace

std::unique_ptr<cli::Command> NewUpdateMountDependencyCommand() {
    auto cmd = std::make_unique<cli::Command>("mount_dependency");
    cmd->short_help = "Update mount dependency systemd config files";
    cmd->long_help = "Update mount dependency systemd config files";
    // Shared by both callbacks, so the mount points found by pre_run are still there when run
    // needs them.
    auto result = std::make_shared<Result>();
    cmd->pre_run = [result](cli::Command& c, const cli::Args& args) {
        return check(c, args, result.get());
    };
    cmd->run = [result](cli::Command& c, const cli::Args&) { return run(c, *result); };
    // The command takes no argument, so completion offers no candidates and turns file names off.
    cmd->complete = [](cli::Command&, const cli::Args&, const std::string&) {
        cli::CompletionAnswer answer;
        answer.directive = cli::kDirectiveNoFileComp;
        return answer;
    };
    return cmd;
}

}  // namespace lumractl::subcmd
