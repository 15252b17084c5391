// list virtual_drive: the virtual drives of all groups or of those named, all or those named.
#include "internal/luoutput/state_text.h"
#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/list/list_commands.h"
#include "internal/subcmd/list/list_rows.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/byte_size.h"
#include "pkg/common/ranges.h"

namespace lumractl::subcmd {
namespace {

// Lists virtual drives from the service and from the imported Linux MD groups, filtered by group
// and drive ID. The check step splits the named groups into service and imported ones, and that
// split decides which sources the run step consults. With no group named, both are consulted. The
// service filters by the IDs in the request, while the MD configuration is filtered here, and both
// end up as the same kind of row.
struct Request {
    bool all = true;
    bool all_dgs = true;
    bool all_vds = true;
    std::vector<std::int32_t> service_dgs;
    std::vector<std::int32_t> imported_dgs;
    std::vector<std::int32_t> vd_ids;
};

struct Row {
    std::int32_t vd_id = 0, dg_id = 0;
    std::uint64_t size = 0;
    std::string dev_path, state;
    bool exported = false;
};

// Headers and cells must keep the same order. The size is in bytes in JSON and scaled in the
// table, and the last, optional-looking slot stays empty for this list.
const list::RowFormat<Row> kFormat = {
    "No VDs can be listed",
    {{"VD ID", true}, {"DG ID", true}, {"Size"}, {"Device Path"}, {"State"}, {"Exported"}},
    [](const Row& r, luoutput::Json& e) {
        e["VdId"] = r.vd_id;
        e["DgId"] = r.dg_id;
        e["Size"] = r.size;
        e["DevPath"] = r.dev_path;
        e["State"] = r.state;
        e["Exported"] = r.exported;
    },
    [](const Row& r) -> std::vector<std::string> {
        return {std::to_string(r.vd_id),
                std::to_string(r.dg_id),
                common::format_si_size(r.size),
                r.dev_path,
                r.state,
                r.exported ? "Yes" : "No"};
    },
    {},
};

Error check(cli::Command& cmd, const cli::Args& args, Request* req) {
    if (Error err = list::no_arguments(cmd, args)) return err;
    *req = {};
    const cli::Flag* dgs = cmd.flags().find("dg-id");
    // Tests whether the flag was given, not its value, so the all_ fields tell "no filter" apart
    // from a list.
    if (dgs->changed()) {
        req->all = req->all_dgs = false;
        if (Error err =
                list::parse_dg_ids(dgs->list_value(), &req->service_dgs, &req->imported_dgs)) {
            return report(cmd, err);
        }
    }
    const cli::Flag* vds = cmd.flags().find("vd-id");
    if (vds->changed()) {
        req->all = req->all_vds = false;
        // Expands ranges into single IDs: 0-2,5 becomes 0, 1, 2 and 5.
        if (Error err = common::ParseRangedStr2Int32(vds->list_value(), &req->vd_ids)) {
            return report(cmd, luoutput::SyntaxError("Specified VD ID in incorrect format: {}",
                                                     err.message()));
        }
    }
    return {};
}

Error run(cli::Command& cmd, const Request& req) {
    std::vector<Row> rows;
    // When only imported groups are named, service_dgs is empty and the call is skipped. Sending
    // it would pass a request with no group ID to narrow it.
    if (req.all_dgs || !req.service_dgs.empty()) {
        ::luapi::VirtualDriveListRequest request;
        for (auto id : req.service_dgs) request.add_dg_ids(id);
        for (auto id : req.vd_ids) request.add_vd_ids(id);
        // True only when neither flag was given. With --vd-id alone, the request has all=false,
        // drive IDs and no group IDs.
        request.set_all(req.all);
        ::luapi::VirtualDriveListReply reply;
        if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
                return c.pub().VirtualDriveList(&ctx, request, &reply);
            })) {
            return report(cmd, err);
        }
        for (const auto& vd : reply.virtual_drives()) {
            // Converts 4096-byte blocks to bytes: 262,144 blocks become 1,073,741,824 bytes. Row
            // is filled by position, in the order vd_id, dg_id, size, dev_path, state, exported.
            rows.push_back({vd.vd_id(), vd.dg_id(), vd.block_num() * 4096, vd.dev_path(),
                            luoutput::TransformState(luoutput::DGStateName(vd.state())),
                            vd.exported()});
        }
    }
    // Imported Linux MD groups come from the client's own MD configuration; one that cannot
    // be read adds nothing.
    if (req.all_dgs || !req.imported_dgs.empty()) {
        // Stays held to the end of this block, so the array queries in the loop run under it too.
        mdutil::MDLock lock;
        ::luapi::MDConfig config;
        if (mdutil::LoadMDConfig(lock, &config).empty()) {
            for (const auto& [dg_id, dg] : config.dg_map()) {
                // The map key is unsigned while the parsed IDs are signed, hence the cast. A named
                // group that is absent from the map yields no row and no error.
                if (!req.all_dgs &&
                    !list::named(req.imported_dgs, static_cast<std::int32_t>(dg_id)))
                    continue;
                for (const auto& [vd_id, vd] : dg.vds()) {
                    // Drive IDs are matched within each group, so --vd-id=0 without a group picks
                    // VD 0 of every imported group that has one.
                    if (!req.all_vds && !list::named(req.vd_ids, vd_id)) continue;
                    mdutil::MD md;
                    // An empty result means the array was found and md is filled, so its state can
                    // be read. Otherwise the drive is still listed, as OFFLINE.
                    std::string state = mdutil::GetMDInfoByUUID(vd.md_uuid(), &md).empty()
                                            ? mdutil::state_with_progress(md)
                                            : "OFFLINE";
                    // The capacity is used as it stands, without the block scaling of the service
                    // rows, and imported drives are marked as not exported.
                    rows.push_back({vd_id, static_cast<std::int32_t>(dg_id), vd.capacity(),
                                    mdutil::md_device_path(vd.md_uuid()), state, false});
                }
            }
        }
    }
    list::output_rows(
        cmd, std::move(rows), [](const Row& r) { return r.dg_id; }, kFormat);
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewListVirtualDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("virtual_drive");
    cmd->aliases = {"vd"};
    cmd->short_help = "List virtual drives";
    cmd->long_help = "List virtual drives";
    cmd->example =
        "  # List all VDs\n   lumractl list virtual_drive\n\n"
        "  # List all VDs of DG0\n    lumractl list virtual_drive --dg-id=0\n\n"
        "  # List VD0, 1, 2 and 5 of DG0\n    lumractl list virtual_drive --dg-id=0 --vd-id=0-2,5";
    cmd->flags().add_string_list("dg-id", 'd', "List VDs of certain DG IDs");
    cmd->flags().add_string_list("vd-id", 'v', "List certain VD IDs");
    bind_request(*cmd, check, run);
    return cmd;
}

}  // namespace lumractl::subcmd
