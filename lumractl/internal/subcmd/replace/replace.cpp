// replace physical_drive: a member drive of a drive group swapped for a new device.
#include "internal/subcmd/subcommands.h"
#include "pkg/common/args.h"
#include "pkg/common/goparse.h"

namespace lumractl::subcmd {
namespace {

// Builds the replace command group, whose physical_drive subcommand asks the service to swap a
// drive, given by ID, for a new device. Arguments are checked and stored in a shared request
// before the run step, which sends that request in a single call and reports the outcome. The
// prefixes here are the accepted ways to name the new device, and the refusal message lists them
// in this order.
const std::vector<std::string> kPrefixes = {"/dev/nvme", "/dev/sd", "lumra.blk:", "t10.",
                                            "naa.",      "nqn.",    "uuid.",      "eui."};

// Clears the request first, because the same object serves each invocation of the command.
Error check(cli::Command& cmd, const cli::Args& args, ::luapi::PhysicalDriveReplaceRequest* req) {
    req->Clear();
    if (args.size() != 2)
        return report(cmd, luoutput::SyntaxError("Requires exactly {} argument(s)", 2));
    // Parsing to 32 bits makes the later cast lossless. A negative ID such as -3 passes and is
    // left to the service.
    common::ParsedInt id = common::parse_int(args[0], 10, 32, "Atoi");
    if (!id.error.empty()) {
        return report(cmd, luoutput::SyntaxError("Specified incorrect PD ID format: {}", id.error));
    }
    // The helper returns the refusal text, empty when the prefix fits: lumra.blk:sdb passes, sdb
    // does not.
    if (std::string text = common::CheckValidPrefix(kPrefixes, {args[1]}); !text.empty()) {
        return report(cmd, luoutput::SyntaxError("{}", text));
    }
    req->set_old_pd_id(static_cast<std::int32_t>(id.value));
    req->set_new_dev(args[1]);
    req->set_blkfwd_discard_zero(false);
    return {};
}

std::unique_ptr<cli::Command> NewReplacePhysicalDriveCommand() {
    auto cmd =
        std::make_unique<cli::Command>("physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>");
    cmd->aliases = {"pd"};
    cmd->short_help = "replace a physical drive";
    cmd->long_help = "replace a physical drive.";
    cmd->example =
        "  # replace PD0 with /dev/nvme1\n    lumractl replace physical_drive 0 /dev/nvme1";
    // Both lambdas hold a copy of this pointer, so the request outlives this function and run sees
    // what check stored.
    auto req = std::make_shared<::luapi::PhysicalDriveReplaceRequest>();
    cmd->pre_run = [req](cli::Command& c, const cli::Args& args) {
        return check(c, args, req.get());
    };
    cmd->run = [req](cli::Command& c, const cli::Args&) -> Error {
        ::luapi::PhysicalDriveReplaceReply reply;
        // Success goes through report too, which prints the closing message.
        return report(c, call_api([&](api::LumraAPIClient& cl, grpc::ClientContext& ctx) {
                          return cl.pub().PhysicalDriveReplace(&ctx, *req, &reply);
                      }));
    };
    return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewReplaceCommand() {
    auto group =
        new_group("replace", {"rep"}, "Replace a RAID component", "Replace RAID component.",
                  "  # Replace a physical drive.\n"
                  "    lumractl replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>\n",
                  Check::kService);
    group->add(NewReplacePhysicalDriveCommand());
    return group;
}

}  // namespace lumractl::subcmd
