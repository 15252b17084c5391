// list drive_group: all drive groups or those named.
#include <algorithm>

#include "internal/luoutput/streams.h"
#include "internal/luoutput/table.h"
#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/list/list_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/byte_size.h"
#include "pkg/common/ranges.h"

namespace lumractl::subcmd {
namespace {

struct Request {
    bool all = true;
    std::vector<std::int32_t> service_dgs;
    std::vector<std::int32_t> imported_dgs;
};

struct Row {
    std::int32_t dg_id = 0;
    std::string mode;
    std::int32_t vd_num = 0;
    std::uint64_t capacity = 0, free = 0, used = 0;
    luoutput::StateText state;
};

luoutput::Json rows_json(const std::vector<Row>& rows) {
    luoutput::Json json = luoutput::Json::array();
    for (const Row& r : rows) {
        luoutput::Json e = luoutput::Json::object();
        e["DgId"] = r.dg_id;
        e["Mode"] = r.mode;
        e["VdNum"] = r.vd_num;
        e["Capacity"] = r.capacity;
        e["Free"] = r.free;
        e["Used"] = r.used;
        e["State"] = r.state.state;
        e["Progress"] = r.state.progress;
        e["Status"] = r.state.status;
        json.push_back(std::move(e));
    }
    return json;
}

std::string dg_state_cell(const luoutput::StateText& s) {
    if (!s.progress.empty()) return s.state + " (" + s.progress + " " + s.status + ")";
    if (!s.status.empty()) return s.state + " (" + s.status + ")";
    return s.state;
}

void print_rows(const std::vector<Row>& rows) {
    if (rows.empty()) {
        luoutput::err() << "No DGs can be listed\n";
        return;
    }
    luoutput::Table table;
    table.columns = {{"DG ID", true}, {"Mode"}, {"VD Num", true}, {"Capacity"},
                     {"Free"},        {"Used"}, {"State"}};
    for (const Row& r : rows) {
        table.rows.push_back({std::to_string(r.dg_id), r.mode, std::to_string(r.vd_num),
                              common::format_si_size(r.capacity), common::format_si_size(r.free),
                              common::format_si_size(r.used), dg_state_cell(r.state)});
    }
    luoutput::PrintTable(table, 0, false);
}

}  // namespace

namespace list {

// Splits the named groups at 3: the service's groups, then the imported ones.
Error parse_dg_ids(const std::vector<std::string>& texts, std::vector<std::int32_t>* service,
                   std::vector<std::int32_t>* imported) {
    std::vector<std::int32_t> ids;
    if (Error err = common::ParseRangedStr2Int32(texts, &ids)) {
        return luoutput::SyntaxError("Specified DG ID in incorrect format: {}", err.message());
    }
    for (auto id : ids) (id > 3 ? imported : service)->push_back(id);
    return {};
}

}  // namespace list

namespace {

Error check(cli::Command& cmd, const cli::Args& args, Request* req) {
    if (Error err = list::no_arguments(cmd, args)) return err;
    *req = {};
    const cli::Flag* flag = cmd.flags().find("dg-id");
    if (flag->changed()) {
        req->all = false;
        if (Error err =
                list::parse_dg_ids(flag->list_value(), &req->service_dgs, &req->imported_dgs)) {
            return report(cmd, err);
        }
    }
    return {};
}

Error run(cli::Command& cmd, const Request& req) {
    std::vector<Row> rows;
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
            r.mode = luoutput::TransformState(::luapi::DriveGroupMode_Name(dg.mode()));
            r.vd_num = dg.vd_num();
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
        mdutil::MDLock lock;
        ::luapi::MDConfig config;
        if (mdutil::LoadMDConfig(&config).empty()) {
            for (const auto& [id, dg] : config.dg_map()) {
                if (!req.all && std::find(req.imported_dgs.begin(), req.imported_dgs.end(),
                                          static_cast<std::int32_t>(id)) == req.imported_dgs.end())
                    continue;
                Row r;
                r.dg_id = static_cast<std::int32_t>(id);
                r.mode = dg.mode();
                r.vd_num = dg.vds_size();
                r.capacity = r.used = dg.capacity();
                r.state.state = mdutil::GetDGState(dg);
                rows.push_back(std::move(r));
            }
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.dg_id < b.dg_id; });
    luoutput::OutputCommandResult(
        cmd, {},
        luoutput::ResultView{rows_json(rows), [rows](cli::Command&) { print_rows(rows); }});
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
    auto req = std::make_shared<Request>();
    cmd->pre_run = [req](cli::Command& c, const cli::Args& args) {
        return check(c, args, req.get());
    };
    cmd->run = [req](cli::Command& c, const cli::Args&) { return run(c, *req); };
    return cmd;
}

}  // namespace lumractl::subcmd
