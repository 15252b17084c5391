// create physical_drive: physical drives from NVMe devices named by path, NQN or interface.
#include <algorithm>
#include <cctype>

#include "internal/luapi/listing.h"
#include "internal/subcmd/create/create_commands.h"
#include "internal/subcmd/create/progress_dots.h"
#include "internal/subcmd/subcommands.h"
#include "internal/winsys/winsys.h"
#include "pkg/common/args.h"
#include "pkg/common/attributes.h"
#include "pkg/common/byte_size.h"

namespace lumractl::subcmd {
namespace {

// The start of the interface path of an NVMe disk as Windows shows it.
constexpr const char* kNvmeInterfacePrefix = "\\\\?\\scsi#disk&ven_nvme";
// The prefix error lists these in this order, so a change here also changes that message.
const std::vector<std::string> kPrefixes = {"/dev/nvme", "/dev/sd", "nqn.", "uuid.",
                                            kNvmeInterfacePrefix};
// 100 * 2^20 = 104857600 bytes. The bound itself is allowed.
constexpr std::uint64_t kMinRestrictedSize = 100ull << 20;

// The length check has to come first: std::equal reads as many characters of text as prefix has.
// The casts are needed because std::tolower is undefined for negative char values other than EOF.
bool starts_with_nocase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

// Windows writes interface paths in either case, so that prefix is compared without case.
std::string check_prefixes(const cli::Args& args) {
    // Goes through the arguments one by one and returns the text for the first bad one, or an
    // empty string when all pass. An interface path is accepted before the general check, which
    // would otherwise compare its case.
    for (const auto& arg : args) {
        if (starts_with_nocase(arg, kNvmeInterfacePrefix)) continue;
        std::string text = common::CheckValidPrefix(kPrefixes, {arg});
        if (!text.empty()) return text;
    }
    return {};
}

// What check hands to run. devices holds single names with ranges already expanded. A
// restricted_size of 0 means that no size was given, as a given one is at least
// kMinRestrictedSize.
struct Request {
    std::vector<std::string> devices;
    std::uint64_t restricted_size = 0;
};

// Refuses bad input before anything is sent: first the forms of all arguments, then the size, then
// each argument's range and devices. An error in a later argument leaves req partly filled, so it
// may be used only when the returned Error is empty.
Error check(cli::Command& cmd, const cli::Args& args, Request* req) {
    *req = {};
    if (args.empty()) return report(cmd, luoutput::SyntaxError("Requires at least 1 argument(s)"));
    if (std::string text = check_prefixes(args); !text.empty()) {
        return report(cmd, luoutput::SyntaxError("{}", text));
    }
    const cli::Flag* size = cmd.flags().find("size");
    // The default is an empty text that is not meant to be parsed, so the value is read only when
    // the user gave the flag.
    if (size->changed()) {
        std::uint64_t bytes = 0;
        // An unreadable size and one that is too small share one message. 50MiB is 52428800 bytes
        // and is refused; 100MiB passes.
        if (common::parse_byte_size(size->string_value(), &bytes) || bytes < kMinRestrictedSize) {
            return report(cmd, luoutput::SyntaxError("Size is not valid"));
        }
        req->restricted_size = bytes;
    }
    for (const auto& arg : args) {
        std::vector<std::string> names;
        // Only names that begin with /dev/nvme can hold a range. /dev/nvme0-1 gives /dev/nvme0 and
        // /dev/nvme1, while 3-1 is refused because it runs backwards. Numbers go up to 127.
        if (Error err = common::ExpandRangeArg({"/dev/nvme"}, arg, 0, 127, &names)) {
            return report(cmd, luoutput::SyntaxError("{}", err.message()));
        }
        for (const auto& name : names) {
            // rfind with position 0 tests for a prefix, as it can match only at the start. Just
            // these device paths are looked up on this machine; NQNs, uuid names and interface
            // paths are left for the service to judge.
            bool device_path = name.rfind("/dev/nvme", 0) == 0 || name.rfind("/dev/sd", 0) == 0;
            // The path must match exactly once, so several matches are refused just like none.
            // Expanded names are checked in order: with no devices, /dev/nvme0-2 reports
            // /dev/nvme0.
            if (device_path && winsys::count_matching_paths(name) != 1) {
                return report(cmd, luoutput::GeneralError("Device does not exist: {}", name));
            }
            req->devices.push_back(name);
        }
    }
    return {};
}

// Names a created drive for its text line. When the drive was requested by its guid the name
// appears once, as in PD2 (nqn.x); otherwise both appear, as in PD0 (/dev/nvme0: nqn.a).
std::string created_name(const ::luapi::PhysicalDriveCreateResult& pd) {
    std::string name = pd.guid() == pd.reqname() ? pd.guid() : pd.reqname() + ": " + pd.guid();
    return fmt::format("PD{} ({})", pd.pd_id(), name);
}

// Failures come at two levels. If the call fails there are no results and only that error is
// reported. If it succeeds, each drive still has its own code, and one nonzero code makes the
// whole command a partial failure.
Error run(cli::Command& cmd, const Request& req) {
    ::luapi::PhysicalDriveCreateRequest request;
    for (const auto& d : req.devices) request.add_nvme_devs(d);
    request.set_door_bell_forward(cmd.flags().find("dblfwd")->bool_value());
    request.set_restricted_size(req.restricted_size);
    ::luapi::PhysicalDriveCreateReply reply;
    // Kept outside the block so that it outlives the dots. The printer has ended when the block
    // closes, before any message is written.
    Error err;
    {
        ProgressDots dots(cmd.flags().find("quiet")->bool_value());
        err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().PhysicalDriveCreate(&ctx, request, &reply);
        });
    }
    if (err) return report(cmd, err);

    luoutput::Json list = luoutput::Json::array();
    bool any_failed = false;
    for (const auto& pd : reply.pds()) {
        // Refused drives get an entry too, so the JSON list matches the reply item by item and a
        // script can find the failed ones by ErrorCode.
        luoutput::Json entry = luoutput::Json::object();
        entry["RequestedDevice"] = pd.reqname();
        entry["ErrorCode"] = pd.code();
        entry["ErrorMessage"] = pd.error_message();
        entry["PdId"] = pd.pd_id();
        list.push_back(std::move(entry));
        any_failed = any_failed || pd.code() != 0;
    }
    // An empty Error stands for success. The partial error makes the command exit with 1001,
    // whatever codes the single drives had.
    Error result =
        any_failed ? luoutput::CommandPartialError("Failed to create some PD(s)") : Error();
    // Takes the overall result together with both forms of the details. The lambda keeps its own
    // copy of reply and prints one line per drive, using the drive's code and message if it was
    // refused and created_name if not.
    luoutput::OutputCommandResult(
        cmd, result,
        luoutput::ResultView{list, [reply](cli::Command& c) {
                                 for (const auto& pd : reply.pds()) {
                                     if (pd.code() != 0) {
                                         luoutput::PrintCommandResult(
                                             c,
                                             Error::status(static_cast<std::uint32_t>(pd.code()),
                                                           pd.error_message()),
                                             pd.reqname());
                                     } else {
                                         luoutput::PrintCommandResult(c, {}, created_name(pd));
                                     }
                                 }
                             }});
    // Returned without report, since the result has already been handed to OutputCommandResult;
    // here it only sets the exit code.
    return result;
}

}  // namespace

std::unique_ptr<cli::Command> NewCreatePhysicalDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("physical_drive <nqn or devpath>...");
    cmd->aliases = {"pd"};
    cmd->short_help = "Create a physical drive";
    cmd->long_help = "Create a physical drive.";
    cmd->example =
        "  # Create a physical drive from an NVMe drive by its NQN\n"
        "    lumractl create physical_drive nqn.2014-08.org.nvmexpress:uuid:0000\n\n"
        "  # Create a physical drive from an NVMe disk by its interface path\n"
        "    lumractl create physical_drive "
        "\\\\?\\scsi#disk&ven_nvme&prod_x#1&2&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\n\n"
        "  # Create physical drives from both\n"
        "    lumractl create physical_drive nqn.2014-08.org.nvmexpress:uuid:0000 "
        "\\\\?\\scsi#disk&ven_nvme&prod_y#1&2&0&000001#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    cmd->flags().add_bool("dblfwd", 'f', "Door Bell Forwarding");
    cmd->flags().add_bool("quiet", 'q', "Disable printing of dots");
    cmd->flags().add_string("size", 's', "", "specify restricted size for pd").set_hidden();
    bind_request(*cmd, check, run);
    // Each position takes a device, so all of args goes to complete_ids, unlike in drive_group,
    // where the first argument is the mode.
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        return complete_ids(api::GetAvailableNVMes(), args, word);
    };
    return cmd;
}

}  // namespace lumractl::subcmd
