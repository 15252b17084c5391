// icreate drive_group: a drive group of a chosen RAID mode from chosen free physical drives.
#include "internal/luoutput/streams.h"
#include "internal/luutils/prompt.h"
#include "internal/subcmd/icreate/icreate_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/byte_size.h"

namespace lumractl::subcmd {
namespace {

// The order here is the order of the menu, and the picked position indexes this table again. The
// names are sorted as texts, which puts RAID10 before RAID5, so entry 4 is RAID5.
const std::vector<std::pair<std::string, ::luapi::DriveGroupMode>> kModes = {
    {"RAID0", ::luapi::DGM_RAID0}, {"RAID1", ::luapi::DGM_RAID1}, {"RAID10", ::luapi::DGM_RAID10},
    {"RAID5", ::luapi::DGM_RAID5}, {"RAID6", ::luapi::DGM_RAID6},
};

// Asks for the mode and then for the drives, and passes both back through the pointers. On an
// error the mode may already be set, so the caller must not use either value.
Error choose(::luapi::DriveGroupMode* mode, std::vector<std::uint32_t>* pd_ids) {
    std::vector<std::string> names;
    for (const auto& m : kModes) names.push_back(m.first);
    std::size_t pick = 0;
    // The message is written here and once more by run as the command's result. An interrupt thus
    // shows as "interrupt" and then as the failure line.
    if (Error err = luutils::prompt_select("Drive group RAID mode:", names, &pick)) {
        luoutput::err() << err.message() << "\n" << std::flush;
        return err;
    }
    *mode = kModes[pick].second;

    ::luapi::PhysicalDriveListRequest request;
    request.set_dg_id(-1);
    request.set_free(true);
    ::luapi::PhysicalDriveListReply list;
    // The drives are fetched only after a mode has been picked, so a mode prompt that fails makes
    // no call to the service.
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().PhysicalDriveList(&ctx, request, &list);
        })) {
        luoutput::err() << "List physical drive failed: " << err.message() << "\n" << std::flush;
        return err;
    }
    std::vector<std::string> options;
    // One option per listed drive in the same order, with none skipped, so that a chosen position
    // is also the position in the list. Sectors count as 512 bytes: 1875385008 of them are shown
    // as 960 GB.
    for (const auto& pd : list.physical_drives()) {
        options.push_back(fmt::format("PD ID:{}, NQN/WWID:{}, Model:{}, Capacity:{}", pd.pd_id(),
                                      pd.guid(), trim_trailing_blanks(pd.model()),
                                      common::format_si_size(pd.sector_num() * 512)));
    }
    std::vector<std::size_t> chosen;
    if (Error err =
            luutils::prompt_multi_select("Choose one or more physical drives:", options, &chosen)) {
        luoutput::out() << err.message() << "\n" << std::flush;
        return err;
    }
    // Turns positions into drive ids. With drives 4, 5 and 6 listed, ticking the first and the
    // third gives 4 and 6.
    for (auto i : chosen)
        pd_ids->push_back(
            static_cast<std::uint32_t>(list.physical_drives(static_cast<int>(i)).pd_id()));
    return {};
}

Error run(cli::Command& cmd) {
    ::luapi::DriveGroupMode mode{};
    std::vector<std::uint32_t> pd_ids;
    if (Error err = choose(&mode, &pd_ids)) return luoutput::PrintCommandResult(cmd, err);
    bool yes = false;
    // An error at this prompt counts as a no: its message is printed and the command ends as
    // canceled, not with the prompt's error.
    if (Error err = luutils::prompt_confirm("Create new drive group now?", &yes)) {
        luoutput::out() << err.message() << "\n" << std::flush;
        yes = false;
    }
    // This is the last point before the change; the create call is built and sent only after a
    // yes.
    if (!yes) return luoutput::PrintOperationCanceled(cmd, "operation canceled");
    ::luapi::DriveGroupCreateRequest request;
    for (auto id : pd_ids) request.add_pd_ids(id);
    request.set_mode(mode);
    ::luapi::DriveGroupCreateReply reply;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().DriveGroupCreate(&ctx, request, &reply);
        })) {
        return luoutput::PrintCommandResult(cmd, err);
    }
    // The number comes from the reply, since the service assigns the id of the new group.
    return luoutput::PrintCommandResult(cmd, {}, fmt::format("DG{}", reply.dg_id()));
}

}  // namespace

std::unique_ptr<cli::Command> NewICreateDriveGroupCommand() {
    auto cmd = std::make_unique<cli::Command>("drive_group");
    cmd->aliases = {"dg"};
    cmd->short_help = "Create a drive group with interactive mode";
    cmd->long_help = cmd->short_help;
    cmd->example =
        "  # Choose a RAID mode and free physical drives for a new drive group\n"
        "    lumractl icreate drive_group";
    cmd->run = [](cli::Command& c, const cli::Args&) { return run(c); };
    return cmd;
}

}  // namespace lumractl::subcmd
