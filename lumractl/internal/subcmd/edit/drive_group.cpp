// edit drive_group: one setting of a drive group.
#include "internal/luapi/listing.h"
#include "internal/subcmd/edit/edit_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/attributes.h"
#include "pkg/common/goparse.h"

namespace lumractl::subcmd {
namespace {

// The one table of settings and their allowed values. check, the help text and the completion all
// read it, so a setting added here shows up in all three. It is built on the first call and then
// reused.
const common::AttrTable& attributes() {
    static const common::AttrTable table = {
        {"rebuild_speed", {"low", "normal", "high"}},
        {"locating", {"start", "stop"}},
        {"rescue_mode", {"on"}},
        {"marker", {"forced_online"}},
    };
    return table;
}

// Starts from an empty request and fills it only after the count, the ID and the setting have
// passed.
Error check(cli::Command& cmd, const cli::Args& args, ::luapi::DriveGroupEditRequest* req) {
    req->Clear();
    if (args.size() != 3)
        return report(cmd, luoutput::SyntaxError("Requires exactly {} argument(s)", 3));
    common::ParsedInt id = common::parse_int(args[0], 10, 32, "Atoi");
    if (!id.error.empty()) {
        return report(cmd, luoutput::SyntaxError("Specified DG ID incorrect format: {}", id.error));
    }
    // Drops the ID so that the table check sees just the setting and its value. The count test
    // above guarantees that both are there.
    cli::Args pair(args.begin() + 1, args.end());
    // An empty text means the pair is valid; otherwise it is the message for the user.
    if (std::string text = common::CheckValidAttr(attributes(), pair); !text.empty()) {
        return report(cmd, luoutput::SyntaxError("{}", text));
    }
    req->set_dg_id(static_cast<std::int32_t>(id.value));
    req->set_attr(args[1]);
    req->set_val(args[2]);
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewEditDriveGroupCommand() {
    auto cmd = std::make_unique<cli::Command>("drive_group <DG_ID> <Attribute> <Value>");
    cmd->aliases = {"dg"};
    cmd->short_help = "Edit drive group setting";
    cmd->long_help = cmd->short_help;
    cmd->example =
        "  # Adjust DG0 rebuild speed to high\n    lumractl edit dg 0 rebuild_speed high\n" +
        common::GenerateValidAttrStr(attributes());
    // Filled by pre_run and sent by run. Both callbacks share ownership, so it lives as long as
    // they do.
    auto req = std::make_shared<::luapi::DriveGroupEditRequest>();
    cmd->pre_run = [req](cli::Command& c, const cli::Args& args) {
        return check(c, args, req.get());
    };
    cmd->run = [req](cli::Command& c, const cli::Args&) -> Error {
        ::luapi::DriveGroupEditReply reply;
        // Success and failure both go through report; the content of the reply is not used.
        return report(c, call_api([&](api::LumraAPIClient& cl, grpc::ClientContext& ctx) {
                          return cl.pub().DriveGroupEdit(&ctx, *req, &reply);
                      }));
    };
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        // The first word is a group ID. Returning here also keeps args.begin() + 1 below from
        // stepping past the end of an empty list.
        if (args.empty()) {
            cli::CompletionAnswer answer;
            answer.candidates = common::GetAllMatchedPrefix(api::GetExistDGIDs(), word);
            answer.directive = cli::kDirectiveNoFileComp;
            return answer;
        }
        // With the ID removed, the table completes a setting name first and then the values that
        // belong to it.
        return common::CompleteValidAttr(attributes(), cli::Args(args.begin() + 1, args.end()),
                                         word);
    };
    return cmd;
}

}  // namespace lumractl::subcmd
