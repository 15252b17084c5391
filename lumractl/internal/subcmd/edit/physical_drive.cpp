// edit physical_drive: one setting of one or more physical drives, one call per drive.
#include "internal/luapi/listing.h"
#include "internal/subcmd/edit/edit_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/attributes.h"
#include "pkg/common/ranges.h"

namespace lumractl::subcmd {
namespace {

// "<DG_ID>" is a placeholder. For checks and completion ReplaceExistIDs puts the ids of the
// existing drive groups in its place; the help text uses the table as it is.
common::AttrTable attributes() {
    return {
        {"marker", {"offline", "online", "bad", "good"}},
        {"hotspare", {"none", "global", "<DG_ID>"}},
        {"locating", {"start", "stop"}},
    };
}

// What check hands to run: the expanded drive ids and the one setting that each of these drives is
// to get.
struct Request {
    std::vector<std::uint32_t> pd_ids;
    std::string attr;
    std::string val;
};

// Fills the request from the arguments or reports the first thing wrong with them. The count is
// tested first because the code below reads args[0] to args[2] directly.
Error check(cli::Command& cmd, const cli::Args& args, Request* req) {
    *req = {};
    if (args.size() < 3)
        return report(cmd, luoutput::SyntaxError("Requires at least {} argument(s)", 3));
    if (Error err = common::ExpandRangeIdList(args[0], 0, 31, &req->pd_ids)) {
        return report(cmd,
                      luoutput::SyntaxError("Specified PD ID incorrect format: {}", err.message()));
    }
    common::AttrTable table = attributes();
    // This has to come before the values are checked: a group number is valid only if that group
    // exists, and the bare table holds no numbers.
    common::ReplaceExistIDs(&table, api::GetExistDGIDs(), {});
    req->attr = args[1];
    req->val = args[2];
    std::vector<std::uint32_t> dgs;
    // The branch is taken when all words after hotspare expand to ids from 0 to 3. "none" and
    // "global" do not expand and fall through to the plain check below, as does a number such as
    // 5, which is refused there.
    if (args[1] == "hotspare" &&
        !common::ExpandRangeIdListArgs(cli::Args(args.begin() + 2, args.end()), 0, 3, &dgs)) {
        std::string joined;
        for (auto dg : dgs) {
            // An empty text means the value is valid. Each group is checked by itself, so with
            // groups 0 to 2 the list "0-3" is refused because of 3.
            std::string text = common::CheckValidAttr(table, {"hotspare", std::to_string(dg)});
            if (!text.empty()) return report(cmd, luoutput::SyntaxError("{}", text));
            if (!joined.empty()) joined += ",";
            joined += std::to_string(dg);
        }
        // The service takes the groups as one value joined by commas: "0-1" and "2" become
        // "0,1,2".
        req->val = joined;
        return {};
    }
    if (std::string text = common::CheckValidAttr(table, {args[1], args[2]}); !text.empty()) {
        return report(cmd, luoutput::SyntaxError("{}", text));
    }
    return {};
}

// Sends one call per drive and goes on after a failure, so a refused drive does not hold back
// those after it. Both outcomes are collected and printed together at the end.
Error run(cli::Command& cmd, const Request& req) {
    std::vector<std::uint32_t> ok;
    FailedList failed;
    for (auto id : req.pd_ids) {
        ::luapi::PhysicalDriveEditRequest request;
        // The ids were limited to 0 to 31 by check, so the change of type cannot alter them.
        request.set_pd_id(static_cast<std::int32_t>(id));
        request.set_attr(req.attr);
        request.set_val(req.val);
        ::luapi::PhysicalDriveEditReply reply;
        Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().PhysicalDriveEdit(&ctx, request, &reply);
        });
        if (!err) {
            ok.push_back(id);
            continue;
        }
        add_failed(&failed, id, err);
    }
    return output_id_result(cmd, std::move(ok), std::move(failed), "Pd", "Failed to edit some PDs.",
                            [](std::uint32_t id) { return fmt::format("PD{}", id); });
}

}  // namespace

std::unique_ptr<cli::Command> NewEditPhysicalDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("physical_drive <PD_ID> <Attribute> <Value>");
    cmd->aliases = {"pd"};
    cmd->short_help = "Edit physical drive setting";
    cmd->long_help = cmd->short_help;
    // The list of valid attributes is built from the unfilled table, so building the command does
    // not look up the drive groups.
    cmd->example =
        "  # Manually mark PD0 state to offline\n    lumractl edit pd 0 marker offline\n\n"
        "  # Manually mark PD0 a bad drive\n    lumractl edit pd 0 marker bad\n\n"
        "  # Set PD0 as a global hostspare\n    lumractl edit pd 0 hotspare global\n\n"
        "  # Set PD0 as the hotspare for DG0, DG1 and DG2\n    lumractl edit pd 0 hotspare 0-1 "
        "2\n\n"
        "  # Start locating PD0\n    lumractl edit pd 0 locating start\n" +
        common::GenerateValidAttrStr(attributes());
    bind_request(*cmd, check, run);
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        // The first word is a drive id, offered from the existing drives with file names switched
        // off.
        if (args.empty()) {
            cli::CompletionAnswer answer;
            answer.candidates = common::GetAllMatchedPrefix(api::GetExistPDIDs(), word);
            answer.directive = cli::kDirectiveNoFileComp;
            return answer;
        }
        common::AttrTable table = attributes();
        common::ReplaceExistIDs(&table, api::GetExistDGIDs(), {});
        // The drive id is dropped so that the attribute comes first, with its values after it.
        return common::CompleteValidAttr(table, cli::Args(args.begin() + 1, args.end()), word);
    };
    return cmd;
}

}  // namespace lumractl::subcmd
