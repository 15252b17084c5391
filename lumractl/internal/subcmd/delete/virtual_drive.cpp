// delete virtual_drive: virtual drives of one drive group.
#include <algorithm>

#include "internal/luapi/listing.h"
#include "internal/subcmd/delete/delete_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/attributes.h"
#include "pkg/common/goparse.h"
#include "pkg/common/ranges.h"

namespace lumractl::subcmd {
namespace {

// The checked arguments, filled by check and read by run. The force flag is not kept here; run
// reads it from the command.
struct Request {
    std::uint32_t dg_id = 0;
    std::vector<std::uint32_t> vd_ids;
};

Error check(cli::Command& cmd, const cli::Args& args, Request* req) {
    *req = {};
    if (args.size() < 2)
        return report(cmd, luoutput::SyntaxError("Requires at least {} argument(s)", 2));
    // A group id fits four bits; the negative ones reach the service as unsigned values.
    common::ParsedInt dg = common::parse_int(args[0], 10, 4);
    // Four signed bits hold -8 to 7, so "8" already fails here with a range error and not with the
    // message for imported groups.
    if (!dg.error.empty()) {
        return report(cmd, luoutput::SyntaxError("Specified DG ID incorrect format: {}", dg.error));
    }
    // Leaves 4 to 7 as the values that parse but are refused here; negative ids pass this test.
    if (dg.value > 3) {
        return report(cmd, luoutput::GeneralError(
                               "Cannot delete imported VD(s). Please delete the DG directly."));
    }
    // Goes through a signed 32-bit value, so -1 becomes 4294967295.
    req->dg_id = static_cast<std::uint32_t>(static_cast<std::int32_t>(dg.value));
    // The first argument is the group; everything after it is read as virtual drive ids or ranges.
    if (Error err =
            common::ParseRangedStr2Uint32(cli::Args(args.begin() + 1, args.end()), &req->vd_ids)) {
        return report(
            cmd, luoutput::SyntaxError("Specified VD ID in incorrect format: {}", err.message()));
    }
    // Puts the request and the result list in ascending order: "5 1-3" becomes 1, 2, 3, 5. Sorting
    // by itself does not remove duplicates.
    std::sort(req->vd_ids.begin(), req->vd_ids.end());
    return {};
}

// Sends one request for the group, then derives the successes by taking the failed ids out of the
// requested ones. A failed call returns before any result is built.
Error run(cli::Command& cmd, const Request& req) {
    ::luapi::VirtualDriveDeleteRequest request;
    request.set_dg_id(req.dg_id);
    for (auto id : req.vd_ids) request.add_vd_ids(id);
    request.set_force(cmd.flags().find("force")->bool_value());
    ::luapi::VirtualDriveDeleteReply reply;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().VirtualDriveDelete(&ctx, request, &reply);
        })) {
        return report(cmd, err);
    }
    // Virtual drive ids are unique only together with their group, so the JSON result starts out
    // with the group id and the labels carry it too, as in DG0/VD1.
    luoutput::Json json = luoutput::Json::object();
    json["DgId"] = req.dg_id;
    // A plain copy that the label function captures by value, so it does not refer back to the
    // request.
    std::uint32_t dg = req.dg_id;
    return output_id_result(
        cmd, api::FilterFailedIds(req.vd_ids, reply.failed_vds()), reply.failed_vds(), "Vd",
        "Failed to delete some VDs.",
        [dg](std::uint32_t id) { return fmt::format("DG{}/VD{}", dg, id); }, std::move(json));
}

}  // namespace

std::unique_ptr<cli::Command> NewDeleteVirtualDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("virtual_drive <DG_ID> <VD_ID>...");
    cmd->aliases = {"vd"};
    cmd->short_help = "Delete a virtual drive";
    cmd->long_help = "Delete a virtual drive.";
    cmd->example =
        "  # Delete VD0 in DG0\n    lumractl delete virtual_drive 0 0\n\n"
        "  # Delete VD0,1,2 and 5 in DG0\n    lumractl delete virtual_drive 0 0-2 5";
    cmd->flags().add_bool("force", 'f', "Delete VD forcibly");
    bind_request(*cmd, check, run);
    // Completes in two stages: the first word from the existing groups, later words from the
    // virtual drives of the group already typed.
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        std::vector<std::string> dgs = api::GetExistDGIDs();
        if (args.empty()) {
            cli::CompletionAnswer answer;
            answer.candidates = common::GetAllMatchedPrefix(dgs, word);
            answer.directive = cli::kDirectiveNoFileComp;
            return answer;
        }
        // An unknown group has no drives to offer, so the answer has no candidates. The test also
        // means that only text found in the group list reaches std::stoul below, which throws on
        // text that is not a number.
        if (std::find(dgs.begin(), dgs.end(), args[0]) == dgs.end()) {
            cli::CompletionAnswer answer;
            answer.directive = cli::kDirectiveNoSpace;
            return answer;
        }
        std::uint32_t dg = static_cast<std::uint32_t>(std::stoul(args[0]));
        // The group id is cut off so that it is not mistaken for a virtual drive id already typed.
        return complete_ids(api::GetExistVDIDs(dg), cli::Args(args.begin() + 1, args.end()), word);
    };
    return cmd;
}

}  // namespace lumractl::subcmd
