// icreate physical_drive: physical drives from the free NVMe devices the administrator ticks.
#include "internal/luutils/prompt.h"
#include "internal/luutils/text.h"
#include "internal/subcmd/icreate/icreate_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/byte_size.h"

namespace lumractl::subcmd {
namespace {

// Lists the devices, lets the user tick some of the free ones, asks for a yes and creates them all
// in one call. Each way out before that call leaves the service unchanged.
Error run(cli::Command& cmd) {
    using luoutput::PrintCommandResult;
    ::luapi::NVMeDriveListReply list;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().NVMeDriveList(&ctx, {}, &list);
        })) {
        return PrintCommandResult(cmd, err);
    }
    std::int32_t numa = cmd.flags().find("numa-node")->int_value();
    std::vector<::luapi::NVMeDrive> candidates;
    for (const auto& d : list.nvme_drives()) {
        // A node of -1 means no filter. Devices that report -1 themselves are thus offered without
        // the flag, but left out by "-n 0".
        if (!d.binded() && (numa == -1 || d.numa_node() == numa)) candidates.push_back(d);
    }
    // Ends here so that the user is not shown an empty menu. It counts as canceled, not as a
    // failed call.
    if (candidates.empty()) {
        return PrintCommandResult(
            cmd, Error::status(luoutput::kCodeCanceled, "No available NVMe drives"));
    }
    std::vector<std::string> options;
    // The options are built from the filtered candidates, not from the full list, so a chosen
    // position must be looked up in candidates. If device 1 is bound, position 1 is device 2.
    for (const auto& d : candidates) {
        options.push_back(fmt::format("NUMA:{}, Device Path:{}, NQN/WWID:{}, Model:{}, Capacity:{}",
                                      luutils::NumaNodeStr(d.numa_node()), d.dev_path(), d.nqn(),
                                      trim_trailing_blanks(d.model()),
                                      common::format_iec_size(d.capacity())));
    }
    std::vector<std::size_t> chosen;
    if (Error err =
            luutils::prompt_multi_select("Choose one or more NVMe devices:", options, &chosen)) {
        return PrintCommandResult(cmd, err);
    }
    bool yes = false;
    // With nothing ticked there is nothing to confirm; yes stays false and the command ends as
    // canceled below.
    if (!chosen.empty()) {
        if (Error err = luutils::prompt_confirm("Create new physical drive now?", &yes)) {
            return PrintCommandResult(cmd, err);
        }
    }
    if (!yes) return luoutput::PrintOperationCanceled(cmd, "operation canceled");

    ::luapi::PhysicalDriveCreateRequest request;
    // The devices are named to the service by their NQN, not by their path or their place in the
    // menu.
    for (auto i : chosen) request.add_nvme_devs(candidates[i].nqn());
    request.set_door_bell_forward(cmd.flags().find("dblfwd")->bool_value());
    ::luapi::PhysicalDriveCreateReply reply;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().PhysicalDriveCreate(&ctx, request, &reply);
        })) {
        return PrintCommandResult(cmd, err);
    }
    bool any_failed = false;
    // A call that succeeds may still hold refused devices, so each entry has a code of its own and
    // 0 means the drive was created. The values returned by the prints in this loop are dropped;
    // they do not decide the exit code.
    for (const auto& pd : reply.pds()) {
        if (pd.code() != 0) {
            any_failed = true;
            // Named by what was asked for: a device refused before it was resolved has no GUID.
            PrintCommandResult(
                cmd, Error::status(static_cast<std::uint32_t>(pd.code()), pd.error_message()),
                pd.reqname());
        } else {
            PrintCommandResult(cmd, {}, fmt::format("PD{} ({})", pd.pd_id(), pd.guid()));
        }
    }
    // One refusal is enough for the partial error, even if the other drives exist by now. It is
    // printed after the lines of the devices and gives the command its code.
    if (any_failed)
        return PrintCommandResult(cmd, luoutput::CommandPartialError("Failed to create some PDs"));
    // Each success has already been printed in the loop, so no further line is needed.
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewICreatePhysicalDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("physical_drive");
    cmd->aliases = {"pd"};
    cmd->short_help = "Create physical drives with interactive mode";
    cmd->long_help = cmd->short_help;
    cmd->example =
        "  # Choose the NVMe devices of NUMA node 0 to create physical drives from\n"
        "    lumractl icreate physical_drive -n 0";
    cmd->flags().add_bool("dblfwd", 'f', "Door Bell Forwarding");
    // The default must stay -1, the value that run takes as no filter.
    cmd->flags().add_int32("numa-node", 'n', -1, "Filter available NVMe drives by NUMA node");
    cmd->run = [](cli::Command& c, const cli::Args&) { return run(c); };
    return cmd;
}

}  // namespace lumractl::subcmd
