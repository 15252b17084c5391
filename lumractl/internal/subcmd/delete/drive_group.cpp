// delete drive_group: drive groups of the service (0..3) and the imported array group (4).
#include "internal/luapi/listing.h"
#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/delete/delete_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/ranges.h"

namespace lumractl::subcmd {
namespace {

// Ids below this belong to the service, and this one to the client's MD configuration. It is also
// the upper bound given to the range check in pre_run, so the two must change together.
constexpr std::uint32_t kImportedDgId = 4;

// The imported Linux MD group is deleted from the client's own MD configuration, not by the
// service.
Error delete_imported_dg(std::uint32_t dg_id) { return mdutil::DeleteDG(dg_id); }

// Splits the ids by owner, deletes the service's groups in one call, then the imported one, and
// merges both sets of failures into one result. If the service call fails, it returns before the
// imported group is touched.
Error run(cli::Command& cmd, const std::vector<std::uint32_t>& ids) {
    ::luapi::DriveGroupDeleteRequest request;
    std::vector<std::uint32_t> imported;
    for (auto id : ids) {
        if (id < kImportedDgId) {
            request.add_dg_ids(id);
        } else {
            imported.push_back(id);
        }
    }
    ::luapi::DriveGroupDeleteReply reply;
    // With only the imported group named there is nothing to ask of the service, so no empty
    // request is sent.
    if (request.dg_ids_size() > 0) {
        if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
                return c.pub().DriveGroupDelete(&ctx, request, &reply);
            })) {
            return report(cmd, err);
        }
    }
    // A copy of the service's failures, so that those of the client can be appended to it.
    FailedList failed = reply.failed_dgs();
    for (auto id : imported) {
        if (Error err = delete_imported_dg(id)) add_failed(&failed, id, err);
    }
    // Success is whatever is not listed as failed. For ids 0, 1, 4 with 1 refused by the service
    // and 4 by the client, ok is 0. This must come after both deletions.
    std::vector<std::uint32_t> ok = api::FilterFailedIds(ids, failed);
    return output_id_result(cmd, std::move(ok), std::move(failed), "Dg",
                            "Failed to delete some DGs.",
                            [](std::uint32_t id) { return fmt::format("DG{}", id); });
}

}  // namespace

std::unique_ptr<cli::Command> NewDeleteDriveGroupCommand() {
    auto cmd = std::make_unique<cli::Command>("drive_group <DG_ID>...");
    cmd->aliases = {"dg"};
    cmd->short_help = "Delete a drive group";
    cmd->long_help = "Delete a drive group.";
    cmd->example =
        "  # Delete DG0\n    lumractl delete drive_group 0\n\n"
        "  # Delete DG0,1,2 and 5\n    lumractl delete drive_group 0-2 5";
    // Shared by pre_run, which expands the arguments into it, and run, which reads it later; both
    // outlive this function.
    auto ids = std::make_shared<std::vector<std::uint32_t>>();
    cmd->pre_run = [ids](cli::Command& c, const cli::Args& args) -> Error {
        if (args.empty())
            return report(c, luoutput::SyntaxError("Requires at least {} argument(s)", 1));
        if (Error err = common::ExpandRangeIdListArgs(args, 0, 4, ids.get())) {
            return report(c, luoutput::SyntaxError("Specified DG ID incorrect: {}", err.message()));
        }
        return {};
    };
    cmd->run = [ids](cli::Command& c, const cli::Args&) { return run(c, *ids); };
    // Offers the ids of existing groups; the arguments already typed are passed along with the
    // word being completed.
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        return complete_ids(api::GetExistDGIDs(), args, word);
    };
    return cmd;
}

}  // namespace lumractl::subcmd
