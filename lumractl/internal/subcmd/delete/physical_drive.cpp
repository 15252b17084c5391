// delete physical_drive: physical drives of the service; drives of an imported array (32, 33)
// go with their group.
#include "internal/luapi/listing.h"
#include "internal/subcmd/delete/delete_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/ranges.h"

namespace lumractl::subcmd {
namespace {

// Drive ids from here up to 33, the limit of the range check below, belong to an imported array.
constexpr std::uint32_t kFirstImportedPdId = 32;

// Expands the arguments into ids and refuses the whole command if one of them is imported, so "0
// 32" does not delete PD0 either.
Error check(cli::Command& cmd, const cli::Args& args, std::vector<std::uint32_t>* ids) {
    ids->clear();
    if (args.empty())
        return report(cmd, luoutput::SyntaxError("Requires at least {} argument(s)", 1));
    if (Error err = common::ExpandRangeIdListArgs(args, 0, 33, ids)) {
        return report(
            cmd, luoutput::SyntaxError("Specified PD ID in incorrect format: {}", err.message()));
    }
    std::string imported;
    // Goes through the full list before refusing, so the message names each imported drive: "0
    // 32,33" reports 32,33.
    for (auto id : *ids) {
        if (id < kFirstImportedPdId) continue;
        if (!imported.empty()) imported += ",";
        imported += std::to_string(id);
    }
    if (!imported.empty()) {
        return report(cmd,
                      luoutput::GeneralError(
                          "Cannot delete imported bootable PD: {}, please delete the DG directly.",
                          imported));
    }
    return {};
}

// Sends the ids in typed order in a single request. A failed call is reported as a whole;
// otherwise the results are listed per drive.
Error run(cli::Command& cmd, const std::vector<std::uint32_t>& ids) {
    ::luapi::PhysicalDriveDeleteRequest request;
    for (auto id : ids) request.add_pd_ids(id);
    ::luapi::PhysicalDriveDeleteReply reply;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().PhysicalDriveDelete(&ctx, request, &reply);
        })) {
        return report(cmd, err);
    }
    // The reply names failures only, so the successes are the requested ids without them: for 3
    // and 1 with 3 failed, PD1 is the success.
    return output_id_result(cmd, api::FilterFailedIds(ids, reply.failed_pds()), reply.failed_pds(),
                            "Pd", "Failed to delete some PDs.",
                            [](std::uint32_t id) { return fmt::format("PD{}", id); });
}

}  // namespace

std::unique_ptr<cli::Command> NewDeletePhysicalDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("physical_drive <PD_ID>...");
    cmd->aliases = {"pd"};
    cmd->short_help = "Delete a physical drive";
    cmd->long_help = "Delete a physical drive.";
    cmd->example =
        "  # Delete PD0\n    lumractl delete physical_drive 0\n\n"
        "  # Delete PD0, 1, 2 and 5\n    lumractl delete physical_drive 0-2 5";
    // Ties the two steps together: run receives the id list that check has filled, and does not
    // repeat its checks.
    bind_request(*cmd, check, run);
    // Completes from the drives that exist, taking the ids already typed into account.
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        return complete_ids(api::GetExistPDIDs(), args, word);
    };
    return cmd;
}

}  // namespace lumractl::subcmd
