// restore config: rebuilds the storage service's configuration file from the copy that the
// service keeps at the end of every member drive. It runs only while the service is stopped,
// hands the NVMe controllers back to the system driver so that their namespaces show up as
// disks, lists the copies that pass every check and writes the chosen one.
#include <windows.h>

#include <winsvc.h>

#include <istream>
#include <optional>
#include <sstream>

#include "file_io.h"
#include "internal/luoutput/command_result.h"
#include "internal/luoutput/streams.h"
#include "internal/lulog/platform_log.h"
#include "internal/luutils/time_text.h"
#include "internal/subcmd/restore/config_scan.h"
#include "internal/subcmd/restore/restore_commands.h"
#include "internal/subcmd/subcommands.h"
#include "internal/windowslib/windowslib.h"
#include "internal/winsys/console_line.h"
#include "internal/winsys/wide_text.h"
#include "pkg/common/goparse.h"

namespace lumractl::subcmd {
namespace {

constexpr const char* kConfPath = "C:\\Program Files\\Vantorix\\conf\\lumra.conf";
constexpr const char* kServiceName = "LumraServer";
constexpr const char* kStopFirst =
    "Please stop the lumra service before restoring the config, and restart the lumra service "
    "after restored the config.";

// A disk opened for reading, as the scan reads it.
class HandleDisk : public restore::DiskIo {
  public:
    explicit HandleDisk(HANDLE handle) : handle_(handle) {}
    std::string query_size(std::uint64_t* blocks, std::uint32_t* block_length) override {
        windowslib::WinError err = windowslib::QueryDiskSizeByHandle(handle_, blocks, block_length);
        return err ? err.text() : std::string();
    }
    std::string seek(std::int64_t offset) override {
        windowslib::WinError err =
            windowslib::SeekFile(handle_, static_cast<std::uint64_t>(offset));
        return err ? err.text() : std::string();
    }
    std::string read(std::size_t length, std::string* bytes) override {
        bytes->assign(length, '\0');
        DWORD got = 0;
        if (!ReadFile(handle_, bytes->data(), static_cast<DWORD>(length), &got, nullptr)) {
            bytes->clear();
            return windowslib::error_text(GetLastError());
        }
        bytes->resize(got);
        return {};
    }

  private:
    HANDLE handle_;
};

struct Disks {
    std::vector<std::string> names;  // filled by the pre-run step, read by the run step
};

Error check(cli::Command& cmd, const cli::Args& args, Disks* disks) {
    disks->names.clear();
    if (!args.empty()) return report(cmd, luoutput::SyntaxError("Requires no argument"));
    if (api::CheckLumraServer()) return report(cmd, luoutput::GeneralError("{}", kStopFirst));
    // A service that is still starting does not answer yet, but its drives already run on
    // the product's driver: taking them away now would pull them from under its data path.
    DWORD state = SERVICE_STOPPED;
    if (windowslib::WinError err = windowslib::QueryServiceState(kServiceName, &state)) {
        return report(cmd, luoutput::GeneralError("Failed to query the state of the lumra "
                                                  "service: {}",
                                                  err.text()));
    }
    if (state != SERVICE_STOPPED) return report(cmd, luoutput::GeneralError("{}", kStopFirst));
    windowslib::FindAndUnbindDriver(windowslib::kProductNvmeDriver);
    if (windowslib::EnumPhysicalDrives(&disks->names)) {
        return report(cmd, luoutput::GeneralError("Failed to enumerate devices"));
    }
    return {};
}

std::vector<restore::LumraConfigInfo> scan(const std::vector<std::string>& names) {
    std::vector<restore::LumraConfigInfo> found;
    for (const std::string& name : names) {
        std::u16string wide = winsys::to_wide(name);
        HANDLE handle = CreateFileW(winsys::wide_ptr(wide), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            luoutput::err() << "Skip " << name << ": CreateFile() failed: "
                            << windowslib::error_text(GetLastError()) << "\n";
            continue;
        }
        HandleDisk disk(handle);
        restore::scan_disk(name, disk, luoutput::err(), &found);
        CloseHandle(handle);
    }
    luoutput::err() << std::flush;
    return found;
}

std::string describe(std::size_t index, const restore::LumraConfigInfo& c) {
    return fmt::format("{}: Device {}, UUID {}, Epoch {}, Time {}\n", index, c.devpath, c.uuid,
                       c.config.config_epoch(), restore::stamp_text(c));
}

// The first word of the next input line; empty when the line is empty or the input ended.
// False, with the command's error set, when Ctrl-C ended the wait.
bool read_word(cli::Command& cmd, std::string* word, Error* err) {
    std::string line;
    if (winsys::read_interruptible_line(luoutput::in(), &line) == winsys::LineRead::kInterrupted) {
        *err = luoutput::PrintCommandResult(cmd, Error::plain("interrupt"));
        return false;
    }
    std::istringstream words(line);
    word->clear();
    words >> *word;
    return true;
}

// The candidate the administrator picks and confirms. False with the command's error set
// when the answer is not a valid choice or the restore is not confirmed.
bool ask(cli::Command& cmd, std::size_t count, std::size_t* chosen, Error* err) {
    luoutput::out() << "Please select one config to restore (0-" << count - 1 << "): "
                    << std::flush;
    std::string word;
    if (!read_word(cmd, &word, err)) return false;
    common::ParsedInt n = common::parse_int(word, 0, 10);
    if (!n.error.empty() || n.value < 0 || static_cast<std::uint64_t>(n.value) >= count) {
        *err = luoutput::PrintGeneralError(cmd, "Invalid selection: {}", n.value);
        return false;
    }
    *chosen = static_cast<std::size_t>(n.value);
    return true;
}

bool confirm(cli::Command& cmd, Error* err) {
    luoutput::out() << "Restore to " << kConfPath << " (y/N)?: " << std::flush;
    std::string answer;
    if (!read_word(cmd, &answer, err)) return false;
    if (answer.empty()) answer = "N";
    if (answer == "y" || answer == "Y") return true;
    if (answer == "n" || answer == "N") {
        *err = luoutput::PrintOperationCanceled(cmd, "operation canceled");
    } else {
        *err = luoutput::PrintGeneralError(cmd, "Unknown answer: {}", answer);
    }
    return false;
}

std::optional<std::string> serialize(cli::Command& cmd, const ::luapi::LumraConfig& config,
                                     Error* err) {
    std::string bytes;
    if (!config.SerializeToString(&bytes)) {
        *err = luoutput::PrintGeneralError(cmd, "Failed to marshal lumra config, err = {}",
                                           "the configuration is incomplete");
        return std::nullopt;
    }
    return bytes;
}

// Replaces the file in one step: a failed write leaves the old file as it was.
Error write_config(cli::Command& cmd, const std::string& bytes) {
    lulog::route_platform_log();
    int rc = lumra_os_write_file(kConfPath, bytes);
    Error err;
    if (rc != 0) {
        err = luoutput::GeneralError("Failed to export lumra config, err = {}",
                                     windowslib::error_text(static_cast<DWORD>(-rc)));
    }
    return luoutput::PrintCommandResult(cmd, err, "lumra.conf");
}

Error run(cli::Command& cmd, const Disks& disks) {
    std::vector<restore::LumraConfigInfo> found = scan(disks.names);
    std::ostream& out = luoutput::out();
    if (found.empty()) {
        out << "No lumra.conf found\n" << std::flush;
        return {};
    }
    out << "Found the following configs:\n";
    for (std::size_t i = 0; i < found.size(); ++i) out << describe(i, found[i]);
    out << std::flush;

    Error err;
    std::optional<std::string> bytes;
    if (cmd.flags().find("auto")->bool_value()) {
        const std::size_t chosen = restore::auto_choice(found);
        out << "Automatically selected " << describe(chosen, found[chosen]) << std::flush;
        if (!(bytes = serialize(cmd, found[chosen].config, &err))) return err;
        out << "Restore to " << kConfPath << "\n" << std::flush;
    } else {
        std::size_t chosen = 0;
        if (!ask(cmd, found.size(), &chosen, &err)) return err;
        if (!(bytes = serialize(cmd, found[chosen].config, &err))) return err;
        if (!confirm(cmd, &err)) return err;
    }
    return write_config(cmd, *bytes);
}

}  // namespace

std::unique_ptr<cli::Command> NewRestoreConfigCommand() {
    auto cmd = std::make_unique<cli::Command>("config");
    cmd->aliases = {"conf"};
    cmd->short_help = "Restore config file";
    cmd->long_help = "Restore config file";
    cmd->example =
        "  # Scan all NVMe and SCSI drvices and restore latest lumra config\n"
        "    lumractl restore config\n";
    cmd->flags().add_bool("auto", 'a', "Automatically selects the latest config");
    auto disks = std::make_shared<Disks>();
    cmd->pre_run = [disks](cli::Command& c, const cli::Args& args) {
        return check(c, args, disks.get());
    };
    cmd->run = [disks](cli::Command& c, const cli::Args&) { return run(c, *disks); };
    return cmd;
}

}  // namespace lumractl::subcmd
