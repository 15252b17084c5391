// list physical_drive: the service's physical drives, filtered by group, NUMA node, free or
// locating.
#include "internal/luutils/text.h"
#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/list/list_commands.h"
#include "internal/subcmd/list/list_rows.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/byte_size.h"

namespace lumractl::subcmd {
namespace {

// Lists physical drives from two sources: the service, and the client's own MD configuration for
// imported groups. The check step turns the flags into a Request and refuses contradictory ones
// before anything is contacted. The run step then asks the service unless the group ID lies in the
// imported range, and adds imported drives unless a free or locating filter is set. Both sources
// fill the same Row type, so one format table prints them together.
struct Request {
    bool all = true;
    bool free = false;
    bool locating = false;
    std::int32_t dg_id = -1;
    std::int32_t numa = -1;
};

// Group, slot and NUMA node are text because a drive may have no such number and then shows a
// placeholder. Rows of imported drives leave serial and numa empty.
struct Row {
    std::uint32_t pd_id = 0;
    std::string dg_id, devpath, guid, model, serial;
    std::uint64_t capacity = 0;
    std::string slot_id;
    luoutput::StateText state;
    std::string numa;
};

const list::RowFormat<Row> kFormat = {
    "No PDs can be listed",
    {{"PD ID", true},
     {"DG ID"},
     {"Device Path"},
     {"NQN/WWID"},
     {"Model"},
     {"Capacity"},
     {"Slot ID"},
     {"Numa Node"},
     {"State"}},
    [](const Row& r, luoutput::Json& e) {
        e["PdId"] = r.pd_id;
        e["DgId"] = r.dg_id;
        e["Devpath"] = r.devpath;
        e["Guid"] = r.guid;
        e["Model"] = r.model;
        e["Serial"] = r.serial;
        e["Capacity"] = r.capacity;
        e["SlotId"] = r.slot_id;
        e["State"] = r.state.state;
        e["Progress"] = r.state.progress;
        e["Status"] = r.state.status;
        e["Numa"] = r.numa;
    },
    [](const Row& r) -> std::vector<std::string> {
        // Nine cells for nine headers, in the same order. The state, progress and status that JSON
        // keeps apart are folded into one cell.
        return {std::to_string(r.pd_id),
                r.dg_id,
                r.devpath,
                r.guid,
                r.model,
                common::format_si_size(r.capacity),
                r.slot_id,
                r.numa,
                list::state_cell(r.state)};
    },
    [](const Row& r) -> const std::string& { return r.guid; },
};

// Resets the request first, so that nothing from an earlier parse remains, and then copies the
// flags. A dg-id of -1 means no group filter, so giving -1 explicitly equals leaving the flag out.
Error check(cli::Command& cmd, const cli::Args& args, Request* req) {
    if (Error err = list::no_arguments(cmd, args)) return err;
    *req = {};
    req->free = cmd.flags().find("free")->bool_value();
    req->locating = cmd.flags().find("locating")->bool_value();
    req->dg_id = cmd.flags().find("dg-id")->int_value();
    req->numa = cmd.flags().find("numa-node")->int_value();
    // A free drive belongs to no group, so the two filters together could match nothing.
    if (req->free && req->dg_id != -1) {
        return report(cmd, luoutput::SyntaxError("Cannot specify DG when listing free PDs"));
    }
    // No flags gives all=true, while --dg-id=0 or --free gives all=false. The locating and NUMA
    // filters leave it true, because run applies them to the reply.
    if (req->dg_id != -1 || req->free) req->all = false;
    return {};
}

// The member drives of the imported Linux MD groups, in the group the filter names (any
// group for -1).
Error merge_imported(const Request& req, std::vector<Row>* rows) {
    // Held until the function returns, so it covers both the load and the state lookups below.
    mdutil::MDLock lock;
    ::luapi::MDConfig config;
    // An empty result means success. On failure the caller reports the error and returns, so rows
    // already fetched from the service are not printed.
    if (!mdutil::LoadMDConfig(lock, &config).empty()) {
        return luoutput::GeneralError("Failed to load MD config");
    }
    // Only an ID in the imported range is checked for existence here. The range test comes first,
    // so -1 is never cast to an unsigned key.
    if (req.dg_id >= mdutil::kFirstImportedDg &&
        config.dg_map().find(static_cast<std::uint32_t>(req.dg_id)) == config.dg_map().end()) {
        return luoutput::NonExistError("DG{} not found", req.dg_id);
    }
    for (const auto& [id, pd] : config.pd_map()) {
        if (req.dg_id != -1 && pd.dg_id() != req.dg_id) continue;
        Row r;
        r.pd_id = id;
        r.dg_id = list::id_or_na(pd.dg_id());
        std::string guid = list::trim(pd.guid());
        mdutil::GetNvmeDevicePath(guid, &r.devpath);
        r.guid = guid;
        r.model = list::trim_right(pd.model());
        r.capacity = pd.capacity();
        r.slot_id = pd.slot_id();
        // A drive whose group is missing from the map is still listed, with its state worked out
        // against an empty group.
        auto dg = config.dg_map().find(static_cast<std::uint32_t>(pd.dg_id()));
        r.state.state = mdutil::GetPDState(
            dg == config.dg_map().end() ? ::luapi::MDDriveGroup() : dg->second, guid);
        rows->push_back(std::move(r));
    }
    return {};
}

Error run(cli::Command& cmd, const Request& req) {
    std::vector<Row> rows;
    // IDs from kFirstImportedDg upwards are looked up in the MD configuration alone. The default
    // of -1 lies below that limit, so an unfiltered list asks the service as well.
    if (req.dg_id < mdutil::kFirstImportedDg) {
        ::luapi::PhysicalDriveListRequest request;
        request.set_dg_id(req.dg_id);
        request.set_all(req.all);
        request.set_free(req.free);
        ::luapi::PhysicalDriveListReply reply;
        if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
                return c.pub().PhysicalDriveList(&ctx, request, &reply);
            })) {
            return report(cmd, err);
        }
        for (const auto& pd : reply.physical_drives()) {
            // The request carries no locating or NUMA field, so both filters run here on the
            // reply.
            if (req.locating && !pd.is_locating()) continue;
            if (!list::on_numa_node(req.numa, pd.numa_node())) continue;
            Row r;
            r.pd_id = static_cast<std::uint32_t>(pd.pd_id());
            r.dg_id = list::id_or_na(pd.dg_id());
            r.devpath = pd.devpath();
            r.guid = list::trim_right(pd.guid());
            r.model = list::trim_right(pd.model());
            r.serial = list::trim_right(pd.serial());
            // Converts 512-byte sectors to bytes: 2,000,000 sectors become 1,024,000,000 bytes.
            r.capacity = pd.sector_num() * 512;
            r.slot_id = list::id_or_na(pd.slot_id());
            r.state = luoutput::GetPDAState(pd);
            r.numa = luutils::NumaNodeStr(pd.numa_node());
            rows.push_back(std::move(r));
        }
    }
    // Imported drives are listed as group members, so they are not free, and their rows are built
    // without any locating information.
    if (!req.free && !req.locating) {
        if (Error err = merge_imported(req, &rows)) return report(cmd, err);
    }
    list::output_rows(
        cmd, std::move(rows), [](const Row& r) { return r.pd_id; }, kFormat);
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewListPhysicalDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("physical_drive");
    cmd->aliases = {"pd"};
    cmd->short_help = "List physical drives";
    cmd->long_help = "List physical drives";
    cmd->example =
        "  # List all PDs on lumra\n     lumractl list physical_drive\n\n"
        "   # List PDs not belong to any DG\n     lumractl list physical_drive --free\n\n"
        "   # List PDs in DG0\n     lumractl list physical_drive --dg-id=0\n\n"
        "   # List locating PDs\n     lumractl list physical_drive --locating";
    cmd->flags().add_int32("dg-id", 'd', -1, "Filter result by drive group ID");
    cmd->flags().add_int32("numa-node", 'n', -1, "Filter by numa node");
    cmd->flags().add_bool("free", 'f', "List unused PDs");
    cmd->flags().add_bool("locating", 'l', "List locating PDs");
    // The request that check fills is the one run receives, so run can rely on free and dg-id not
    // being combined.
    bind_request(*cmd, check, run);
    return cmd;
}

}  // namespace lumractl::subcmd
