// stop consistency_check current_task: ends the running consistency check.
#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {
namespace {

// Takes nothing but one fixed word, so unlike the start command it needs no request shared between
// pre_run and run.
std::unique_ptr<cli::Command> NewStopConsistencyCheckCommand() {
    auto cmd = std::make_unique<cli::Command>("consistency_check current_task");
    cmd->aliases = {"cc"};
    cmd->short_help = "Stop current consistency check task";
    cmd->long_help = "Stop current consistency check task.";
    cmd->example = "  # Stop current CC task\n     lumractl stop consistency_check current_task";
    cmd->valid_args = {"current_task"};
    cmd->pre_run = [](cli::Command& c, const cli::Args& args) -> Error {
        // The count is tested before args[0] is read, since that element does not exist when no
        // word is given. A second word is refused as well, even after a correct first one.
        if (args.size() != 1)
            return report(c, luoutput::SyntaxError("Requires exactly {} argument(s)", 1));
        if (args[0] != "current_task")
            return report(c, luoutput::SyntaxError("only current_task supported"));
        return {};
    };
    // The call carries an empty message. When no check is running it is the service that refuses,
    // and its status comes back through call_api and report as this command's error.
    cmd->run = [](cli::Command& c, const cli::Args&) -> Error {
        ::luapi::Void request, reply;
        return report(c, call_api([&](api::LumraAPIClient& cl, grpc::ClientContext& ctx) {
                          return cl.pub().CCStopCurrentTask(&ctx, request, &reply);
                      }));
    };
    return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewStopCommand() {
    auto group = new_group("stop", {}, "Stop the current task of a component",
                           "Stop the current task of a component.",
                           "\n  # Stop the current consistency check task\n"
                           "    lumractl stop consistency_check current_task",
                           Check::kService);
    // The task to stop is an argument of the subcommand and not a command level of its own, so the
    // group holds just consistency_check.
    group->add(NewStopConsistencyCheckCommand());
    return group;
}

}  // namespace lumractl::subcmd
