// icreate virtual_drive: a virtual drive of a typed size on a chosen drive group.
#include "internal/luoutput/state_text.h"
#include "internal/luoutput/streams.h"
#include "internal/luutils/prompt.h"
#include "internal/subcmd/icreate/icreate_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/byte_size.h"

namespace lumractl::subcmd {
namespace {

// The service counts drive group space in blocks; multiplying a count by this gives the bytes
// shown in the menu and offered as the default size.
constexpr std::uint64_t kBlockSize = 4096;

// Lists every group on the service, offers one menu line for each and copies the picked entry into
// *group. On failure it has already printed the message and leaves *group as it was.
Error choose_group(::luapi::DriveGroupAbstract* group) {
    ::luapi::DriveGroupListRequest request;
    request.set_all(true);
    ::luapi::DriveGroupListReply list;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().DriveGroupList(&ctx, request, &list);
        })) {
        luoutput::err() << "List drive group failed: " << err.message() << "\n" << std::flush;
        return err;
    }
    // Built in the order of the reply, so the index the prompt hands back also addresses the same
    // entry of list.drive_groups().
    std::vector<std::string> options;
    for (const auto& dg : list.drive_groups()) {
        options.push_back(
            fmt::format("DG ID: {}, Mode: {}, VD Num: {}, Capacity: {}, Free: {}, Used: {}",
                        dg.dg_id(), luoutput::DGModeName(dg.mode()), dg.vd_num(),
                        common::format_si_size(dg.block_num() * kBlockSize),
                        common::format_si_size(dg.free_block_num() * kBlockSize),
                        common::format_si_size(dg.used_block_num() * kBlockSize)));
    }
    std::size_t pick = 0;
    if (Error err = luutils::prompt_select("Select drive group:", options, &pick)) {
        luoutput::err() << err.message() << "\n" << std::flush;
        return err;
    }
    // Echoes the choice and its index on the error stream, which leaves the output stream to the
    // command's result.
    luoutput::err() << "{" << options[pick] << " " << pick << "}" << std::flush;
    *group = list.drive_groups(static_cast<int>(pick));
    return {};
}

// Asks for a size and stores it in bytes. A blank answer takes all the free space: 1000 free
// blocks are offered, and used, as 4096000.
Error read_size(std::uint64_t free_bytes, std::uint64_t* size) {
    std::string answer;
    if (Error err = luutils::prompt_input(
            fmt::format("Virtual drive size (default: {}):", free_bytes), &answer)) {
        return err;
    }
    // Only decides whether anything but whitespace was typed; the parser still gets the answer
    // untrimmed.
    std::size_t b = answer.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) {
        *size = free_bytes;
    } else if (Error err = common::parse_byte_size(answer, size)) {
        return err;
    }
    // Catches a typed zero and also a blank answer for a group with no free blocks, where the
    // default itself is 0.
    if (*size == 0) return Error::plain("VD size MUST greater than 0");
    return {};
}

Error run(cli::Command& cmd) {
    ::luapi::DriveGroupAbstract group;
    if (Error err = choose_group(&group))
        return luoutput::PrintSyntaxError(cmd, "{}", err.message());
    // Ends the text of both outcomes, as in "in DG0" for a failure and "VD3 in DG0" for a success.
    std::string in_dg = fmt::format("in DG{}", group.dg_id());
    std::uint64_t size = 0;
    if (Error err = read_size(group.free_block_num() * kBlockSize, &size)) {
        return luoutput::PrintCommandResult(cmd, err, in_dg);
    }
    bool yes = false;
    // A prompt that fails counts as a refusal: its message is printed and the command ends as
    // canceled, not as an error.
    if (Error err = luutils::prompt_confirm("Create new virtual drive now?", &yes)) {
        luoutput::out() << err.message() << "\n" << std::flush;
        yes = false;
    }
    // Up to here the service has only been asked for its groups, so canceling leaves it unchanged.
    if (!yes) return luoutput::PrintOperationCanceled(cmd, "operation canceled");
    ::luapi::VirtualDriveCreateRequest request;
    request.set_dg_id(group.dg_id());
    request.set_size(size);
    ::luapi::VirtualDriveCreateReply reply;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().VirtualDriveCreate(&ctx, request, &reply);
        })) {
        return luoutput::PrintCommandResult(cmd, err, in_dg);
    }
    return luoutput::PrintCommandResult(cmd, {}, fmt::format("VD{} {}", reply.vd_id(), in_dg));
}

}  // namespace

std::unique_ptr<cli::Command> NewICreateVirtualDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("virtual_drive");
    cmd->aliases = {"vd"};
    cmd->short_help = "Create a virtual drive with interactive mode";
    cmd->long_help = cmd->short_help;
    cmd->example =
        "  # Choose a drive group and the size of a new virtual drive\n"
        "    lumractl icreate virtual_drive";
    // Arguments are not looked at; everything the command needs comes from the prompts.
    cmd->run = [](cli::Command& c, const cli::Args&) { return run(c); };
    return cmd;
}

}  // namespace lumractl::subcmd
