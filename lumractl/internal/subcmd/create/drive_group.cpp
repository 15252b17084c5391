// create drive_group: a drive group of a RAID mode from physical drives.
#include <map>

#include "internal/luapi/listing.h"
#include "internal/subcmd/create/create_commands.h"
#include "internal/subcmd/create/progress_dots.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/attributes.h"
#include "pkg/common/ranges.h"

namespace lumractl::subcmd {
namespace {

// Maps the mode argument to its enum value. Each mode is listed in upper and in lower case and the
// lookup is exact, so a mixed spelling such as Raid5 is not found. The table is built on the first
// call and shared after that.
const std::map<std::string, ::luapi::DriveGroupMode>& modes() {
    static const std::map<std::string, ::luapi::DriveGroupMode> table = {
        {"RAID0", ::luapi::DGM_RAID0},   {"raid0", ::luapi::DGM_RAID0},
        {"RAID1", ::luapi::DGM_RAID1},   {"raid1", ::luapi::DGM_RAID1},
        {"RAID10", ::luapi::DGM_RAID10}, {"raid10", ::luapi::DGM_RAID10},
        {"RAID5", ::luapi::DGM_RAID5},   {"raid5", ::luapi::DGM_RAID5},
        {"RAID6", ::luapi::DGM_RAID6},   {"raid6", ::luapi::DGM_RAID6},
    };
    return table;
}

// What check hands to run. The quiet flag is not part of it; run reads that from the command
// itself.
struct Request {
    ::luapi::DriveGroupMode mode = ::luapi::DGM_UNKNOWN;
    ::luapi::DriveGroupInitType init = ::luapi::DGIT_DEFAULT;
    std::vector<std::uint32_t> pd_ids;
};

// Turns the arguments into a Request or stops at the first mistake. req is reset first, so nothing
// from an earlier use remains. It may be partly filled when an error is returned and is complete
// only on an empty Error.
Error check(cli::Command& cmd, const cli::Args& args, Request* req) {
    *req = {};
    if (args.size() < 2)
        return report(cmd, luoutput::SyntaxError("Requires at least {} argument(s)", 2));
    auto mode = modes().find(args[0]);
    if (mode == modes().end()) {
        return report(cmd, luoutput::SyntaxError("Unsupported DG mode {}", args[0]));
    }
    req->mode = mode->second;
    bool b = cmd.flags().find("background-init")->bool_value();
    bool f = cmd.flags().find("force-clean")->bool_value();
    bool z = cmd.flags().find("foreground-init")->bool_value();
    // Counts the flags that are set: -b alone gives 1 and passes, -b with -z gives 2 and is
    // refused.
    if (int(b) + int(f) + int(z) > 1) {
        return report(cmd,
                      luoutput::SyntaxError("Invalid init flag: -b -z -f are mutually exclusive"));
    }
    // At most one flag is set by now, so the order of this chain does not matter.
    req->init = b   ? ::luapi::DGIT_BACKGROUND
                : z ? ::luapi::DGIT_FOREGROUND
                : f ? ::luapi::DGIT_FORCE_CLEAN
                    : ::luapi::DGIT_DEFAULT;
    // args[0] is the mode. The size check above guarantees at least one argument after it.
    cli::Args ids(args.begin() + 1, args.end());
    // IDs run from 0 to 31 inclusive. 0-2 5 yields 0, 1, 2, 5, while 32 is refused.
    if (Error err = common::ExpandRangeIdListArgs(ids, 0, 31, &req->pd_ids)) {
        return report(cmd, luoutput::SyntaxError("Specified PD ID incorrect: {}", err.message()));
    }
    return {};
}

// Sends the request and reports the new group. A failure of the call is reported without any
// result, so reply is read only after success.
Error run(cli::Command& cmd, const Request& req) {
    ::luapi::DriveGroupCreateRequest request;
    for (auto id : req.pd_ids) request.add_pd_ids(id);
    request.set_mode(req.mode);
    request.set_init_type(req.init);
    ::luapi::DriveGroupCreateReply reply;
    // Declared outside the block, because the block exists to end the dots: its closing brace
    // joins the printer thread, so no dot can land among the messages written below.
    Error err;
    {
        ProgressDots dots(cmd.flags().find("quiet")->bool_value());
        err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().DriveGroupCreate(&ctx, request, &reply);
        });
    }
    if (err) return report(cmd, err);
    std::uint32_t dg_id = static_cast<std::uint32_t>(reply.dg_id());
    luoutput::Json json = luoutput::Json::object();
    json["DgId"] = dg_id;
    // The result is given in two forms, the JSON object and a function that prints the text line,
    // for example DG2. The lambda holds the ID by value, so it does not depend on the locals of
    // run.
    luoutput::OutputCommandResult(cmd, {}, luoutput::ResultView{json, [dg_id](cli::Command& c) {
                                                                    luoutput::PrintCommandResult(
                                                                        c, {},
                                                                        fmt::format("DG{}", dg_id));
                                                                }});
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewCreateDriveGroupCommand() {
    auto cmd = std::make_unique<cli::Command>("drive_group <Mode> <PD_ID>...");
    cmd->aliases = {"dg"};
    cmd->short_help = "Create a drive group";
    cmd->long_help = "Create a drive group.";
    cmd->example =
        "  # Create a RAID10 DG with PD0 and PD1\n"
        "    lumractl create drive_group RAID10 0 1\n\n"
        "  # Create a RAID5 DG with PD0, 1, 2 and 5\n"
        "    lumractl create drive_group RAID5 0 1 2 5\n"
        "    or\n"
        "    lumractl create drive_group RAID5 0-2 5\n\n"
        "Mode:\n"
        "  RAID0, RAID1, RAID10, RAID5, RAID6";
    cmd->flags().add_bool("background-init", 'b', "Background initialization");
    cmd->flags().add_bool("force-clean", 'f', "Ignore initialization(Danger)");
    cmd->flags().add_bool("foreground-init", 'z', "Foreground initialization(Write Zeros)");
    cmd->flags().add_bool("quiet", 'q', "Disable printing of dots");
    bind_request(*cmd, check, run);
    // The first position completes a mode and later ones complete the IDs of existing physical
    // drives. Only the upper-case modes are offered, though check takes both spellings.
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        if (args.empty()) {
            cli::CompletionAnswer answer;
            answer.candidates =
                common::GetAllMatchedPrefix({"RAID0", "RAID1", "RAID10", "RAID5", "RAID6"}, word);
            answer.directive = cli::kDirectiveNoFileComp;
            return answer;
        }
        // Skips the mode, so that complete_ids sees only the IDs already typed. args is not empty
        // here, which makes begin() + 1 valid.
        return complete_ids(api::GetExistPDIDs(), cli::Args(args.begin() + 1, args.end()), word);
    };
    return cmd;
}

}  // namespace lumractl::subcmd
