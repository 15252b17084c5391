// list drive_group: all drive groups or those named.
#include "internal/luoutput/state_text.h"
#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/list/list_commands.h"
#include "internal/subcmd/list/list_rows.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/byte_size.h"

namespace lumractl::subcmd {
namespace {

// Which groups to show. The ids are kept apart by where they are looked up: the service or the
// local MD configuration.
struct Request {
    bool all = true;
    std::vector<std::int32_t> service_dgs;
    std::vector<std::int32_t> imported_dgs;
};

// One shape for groups of both sources, so they can be sorted and printed together. The three
// sizes are in bytes.
struct Row {
    std::int32_t dg_id = 0;
    std::string mode;
    std::int32_t vd_num = 0;
    std::uint64_t capacity = 0, free = 0, used = 0;
    luoutput::StateText state;
};

// Unlike list::state_cell, this shows a status even when nothing is in progress: state S with
// status T gives "S (T)", and with progress 12.50% it gives "S (12.50% T)".
std::string dg_state_cell(const luoutput::StateText& s) {
    if (!s.progress.empty()) return s.state + " (" + s.progress + " " + s.status + ")";
    if (!s.status.empty()) return s.state + " (" + s.status + ")";
    return s.state;
}

// The cells must follow the order and number of the columns. The record keeps sizes as plain byte
// counts and state, progress and status as separate keys, where the table shows rounded sizes and
// one joined cell. The empty last member means no cell is broken into lines.
const list::RowFormat<Row> kFormat = {
    "No DGs can be listed",
    {{"DG ID", true}, {"Mode"}, {"VD Num", true}, {"Capacity"}, {"Free"}, {"Used"}, {"State"}},
    [](const Row& r, luoutput::Json& e) {
        e["DgId"] = r.dg_id;
        e["Mode"] = r.mode;
        e["VdNum"] = r.vd_num;
        e["Capacity"] = r.capacity;
        e["Free"] = r.free;
        e["Used"] = r.used;
        e["State"] = r.state.state;
        e["Progress"] = r.state.progress;
        e["Status"] = r.state.status;
    },
    [](const Row& r) -> std::vector<std::string> {
        return {std::to_string(r.dg_id),        r.mode,
                std::to_string(r.vd_num),       common::format_si_size(r.capacity),
                common::format_si_size(r.free), common::format_si_size(r.used),
                dg_state_cell(r.state)};
    },
    {},
};

Error check(cli::Command& cmd, const cli::Args& args, Request* req) {
    if (Error err = list::no_arguments(cmd, args)) return err;
    *req = {};
    const cli::Flag* flag = cmd.flags().find("dg-id");
    // Naming groups turns off the full listing for both sources, even when all the ids belong to
    // one of them.
    if (flag->changed()) {
        req->all = false;
        if (Error err =
                list::parse_dg_ids(flag->list_value(), &req->service_dgs, &req->imported_dgs)) {
            return report(cmd, err);
        }
    }
    return {};
}

// Collects rows from the service and then from the MD configuration. With --dg-id=0-1,5 the
// service is asked for 0 and 1, and 5 is looked up locally.
Error run(cli::Command& cmd, const Request& req) {
    std::vector<Row> rows;
    // When only imported groups are named the service is not called at all, so they can be listed
    // without a request that names nothing.
    if (req.all || !req.service_dgs.empty()) {
        ::luapi::DriveGroupListRequest request;
        for (auto id : req.service_dgs) request.add_dg_ids(id);
        request.set_all(req.all);
        ::luapi::DriveGroupListReply reply;
        if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
                return c.pub().DriveGroupList(&ctx, request, &reply);
            })) {
            return report(cmd, err);
        }
        for (const auto& dg : reply.drive_groups()) {
            Row r;
            r.dg_id = dg.dg_id();
            r.mode = luoutput::TransformState(luoutput::DGModeName(dg.mode()));
            r.vd_num = dg.vd_num();
            // Block counts become bytes: 1000000 blocks are 4096000000 bytes, which the table
            // shows as 4.1 GB.
            r.capacity = dg.block_num() * 4096;
            r.free = dg.free_block_num() * 4096;
            r.used = dg.used_block_num() * 4096;
            r.state = luoutput::GetDGAState(dg);
            rows.push_back(std::move(r));
        }
    }
    // Imported Linux MD groups come from the client's own MD configuration; one that cannot
    // be read adds nothing.
    if (req.all || !req.imported_dgs.empty()) {
        // Lives to the end of this block, so it spans the loading and the walk over the groups.
        mdutil::MDLock lock;
        ::luapi::MDConfig config;
        if (mdutil::LoadMDConfig(lock, &config).empty()) {
            for (const auto& [id, dg] : config.dg_map()) {
                // The configuration is walked and filtered by the named ids, so an id it does not
                // hold yields no row and no error.
                if (!req.all && !list::named(req.imported_dgs, static_cast<std::int32_t>(id)))
                    continue;
                Row r;
                r.dg_id = static_cast<std::int32_t>(id);
                r.mode = dg.mode();
                r.vd_num = dg.vds_size();
                // An imported group counts as fully used; free keeps its initial 0.
                r.capacity = r.used = dg.capacity();
                // Progress and status stay empty, so the cell shows the state alone.
                r.state.state = mdutil::GetDGState(dg);
                rows.push_back(std::move(r));
            }
        }
    }
    // The sort by id merges the two sources into one listing.
    list::output_rows(
        cmd, std::move(rows), [](const Row& r) { return r.dg_id; }, kFormat);
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewListDriveGroupCommand() {
    auto cmd = std::make_unique<cli::Command>("drive_group");
    cmd->aliases = {"dg"};
    cmd->short_help = "List drive groups";
    cmd->long_help = "List drive groups";
    cmd->example =
        "  # List all DGs on lumra\n     lumractl list drive_group\n\n"
        "  # List DG0\n     lumractl list drive_group --dg-id=0\n";
    cmd->flags().add_string_list("dg-id", 'd', "Filter result by drive group ID");
    bind_request(*cmd, check, run);
    return cmd;
}

}  // namespace lumractl::subcmd
