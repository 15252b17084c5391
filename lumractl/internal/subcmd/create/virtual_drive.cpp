// create virtual_drive: a virtual drive on a drive group, of a size or of all its free space.
#include "internal/luapi/listing.h"
#include "internal/subcmd/create/create_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/attributes.h"
#include "pkg/common/byte_size.h"
#include "pkg/common/goparse.h"

namespace lumractl::subcmd {
namespace {

// What check hands to run. Without a size argument the defaults stand: size 0 and all_size true.
// With one, size is above 0 and all_size is false.
struct Request {
    std::int32_t dg_id = 0;
    std::uint64_t size = 0;
    bool all_size = true;
};

// Reads the group ID and the optional size and ignores further arguments. Whether the group exists
// is not checked here; the service answers that, for example with NOT_FOUND.
Error check(cli::Command& cmd, const cli::Args& args, Request* req) {
    *req = {};
    if (args.empty()) return report(cmd, luoutput::SyntaxError("Requires at least 1 argument(s)"));
    // Parsed as a decimal number of 32 bits, so the cast to int32 below loses nothing. The name
    // Atoi ends up in the error text, as in strconv.Atoi: parsing "x": invalid syntax.
    common::ParsedInt id = common::parse_int(args[0], 10, 32, "Atoi");
    if (!id.error.empty()) {
        return report(cmd, luoutput::SyntaxError("Specified DG ID incorrect format: {}", id.error));
    }
    req->dg_id = static_cast<std::int32_t>(id.value);
    if (args.size() >= 2) {
        if (Error err = common::parse_byte_size(args[1], &req->size)) {
            return report(cmd, luoutput::SyntaxError("Specified VD size in incorrect format: {}",
                                                     err.message()));
        }
        // An explicit 0 is well formed, so it is refused with its own code, 14, and not as a
        // syntax error. It does not count as a request for all free space; only leaving the size
        // out does.
        if (req->size == 0) {
            return report(cmd,
                          Error::status(luoutput::kCodeUnavailable, "Can not create zero size VD"));
        }
        req->all_size = false;
    }
    return {};
}

// Sends the request through priv(), while the other two creations use pub(). No ProgressDots runs
// here, so the command has no quiet flag.
Error run(cli::Command& cmd, const Request& req) {
    ::luapi::ExtendedVirtualDriveCreateRequest request;
    request.set_dg_id(req.dg_id);
    request.set_size(req.size);
    request.set_all_size(req.all_size);
    request.set_force_clean(cmd.flags().find("force-clean")->bool_value());
    ::luapi::ExtendedVirtualDriveCreateReply reply;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.priv().ExtendedVirtualDriveCreate(&ctx, request, &reply);
        })) {
        return report(cmd, err);
    }
    // The reply brings only the ID of the new drive, so the group ID is taken from the request.
    // Both are copied into the lambda for the text line, for example DG0/VD1.
    std::uint32_t dg = static_cast<std::uint32_t>(req.dg_id);
    std::uint32_t vd = static_cast<std::uint32_t>(reply.vd_id());
    luoutput::Json json = luoutput::Json::object();
    json["DgId"] = dg;
    json["VdId"] = vd;
    luoutput::OutputCommandResult(
        cmd, {}, luoutput::ResultView{json, [dg, vd](cli::Command& c) {
                                          luoutput::PrintCommandResult(
                                              c, {}, fmt::format("DG{}/VD{}", dg, vd));
                                      }});
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewCreateVirtualDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("virtual_drive <DG_ID> [size]");
    cmd->aliases = {"vd"};
    cmd->short_help = "Create a virtual drive";
    cmd->long_help = "Create a virtual drive.";
    cmd->example =
        "  # Create a VD with all DG0's free size\n"
        "    lumractl create virtual_drive 0\n\n"
        "  # Create a 500GB VD on DG0\n"
        "    lumractl create virtual_drive 0 500GB";
    cmd->flags().add_bool("force-clean", 'f', "Ignore initialization");
    bind_request(*cmd, check, run);
    // Existing group IDs are offered for the first argument only. File names are turned off at
    // every position, since neither an ID nor a size is a path.
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        cli::CompletionAnswer answer;
        answer.directive = cli::kDirectiveNoFileComp;
        if (args.empty()) {
            answer.candidates = common::GetAllMatchedPrefix(api::GetExistDGIDs(), word);
        } else {
            answer.candidates = {""};
        }
        return answer;
    };
    return cmd;
}

}  // namespace lumractl::subcmd
