// list nvme_drive: the NVMe drives that are not yet physical drives.
#include "internal/luutils/text.h"
#include "internal/subcmd/list/list_commands.h"
#include "internal/subcmd/list/list_rows.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/byte_size.h"

namespace lumractl::subcmd {
namespace {

// Lists the NVMe drives that the service reports as not bound, optionally narrowed to one NUMA
// node. The run step fetches the drives in one call, filters them on the client and turns the rest
// into rows. The shared list code then prints those rows through the format table, which describes
// both the JSON fields and the text columns.
struct Row {
    std::string dev_path, model, serial, nqn;
    std::int32_t nsid = 0;
    std::uint64_t capacity = 0;
    std::string numa, address;
};

const list::RowFormat<Row> kFormat = {
    "No NVMe drives can be listed",
    {{"Device Path"},
     {"Model"},
     {"NQN/WWID"},
     {"NSID", true},
     {"Capacity"},
     {"Numa Node"},
     {"Address"}},
    [](const Row& r, luoutput::Json& e) {
        e["DevPath"] = r.dev_path;
        e["Model"] = r.model;
        e["Serial"] = r.serial;
        e["NQN"] = r.nqn;
        e["Nsid"] = r.nsid;
        e["Capacity"] = r.capacity;
        e["Numa"] = r.numa;
        e["Address"] = r.address;
    },
    [](const Row& r) -> std::vector<std::string> {
        // The cells must stay in the order of the headers above. The serial number appears only in
        // the JSON form, and the capacity is raw there but scaled here.
        return {
            r.dev_path, r.model,  r.nqn, std::to_string(r.nsid), common::format_si_size(r.capacity),
            r.numa,     r.address};
    },
    [](const Row& r) -> const std::string& { return r.nqn; },
};

Error run(cli::Command& cmd) {
    ::luapi::NVMeDriveListRequest request;
    ::luapi::NVMeDriveListReply reply;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().NVMeDriveList(&ctx, request, &reply);
        })) {
        return report(cmd, err);
    }
    std::int32_t numa = cmd.flags().find("numa-node")->int_value();
    std::vector<Row> rows;
    for (const auto& d : reply.nvme_drives()) {
        // A bound drive is left out even when its NUMA node matches.
        if (d.binded()) continue;
        if (!list::on_numa_node(numa, d.numa_node())) continue;
        // The values fill Row by position, so a field added or moved there must be moved here too.
        // NVMe pads its identity strings with spaces, hence the trimming.
        rows.push_back({d.dev_path(), list::trim_right(d.model()), list::trim_right(d.serial()),
                        list::trim_right(d.nqn()), d.nsid(), d.capacity(),
                        luutils::NumaNodeStr(d.numa_node()), d.address()});
    }
    list::output_rows(
        cmd, std::move(rows), [](const Row& r) { return r.dev_path; }, kFormat);
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewListNVMeDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("nvme_drive");
    cmd->aliases = {"nd"};
    cmd->short_help = "List NVMe drives";
    cmd->long_help = "List NVMe drives";
    cmd->example =
        "  # List all NVMe drives that can be created as PD.\n    lumractl list nvme_drive";
    // When the flag is absent, run passes -1 to the node filter.
    cmd->flags().add_int32("numa-node", 'n', -1, "Filter by numa node");
    cmd->pre_run = list::no_arguments;
    cmd->run = [](cli::Command& c, const cli::Args&) { return run(c); };
    return cmd;
}

}  // namespace lumractl::subcmd
