// start consistency_check manual_task: a manual consistency check of some or all groups.
#include "internal/subcmd/set/consistency_check.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/ranges.h"

namespace lumractl::subcmd {
namespace {

// Turns the words and the policy flag into the request that run sends later. Each refusal is
// printed through report and returned, and the request is complete only when the result is an
// empty Error.
Error check(cli::Command& cmd, const cli::Args& args, ::luapi::CCStartManualTaskRequest* req) {
    req->Clear();
    if (args.empty())
        return report(cmd, luoutput::SyntaxError("Requires at least {} argument(s)", 1));
    if (args[0] != "manual_task")
        return report(cmd, luoutput::SyntaxError("only manual_task supported"));
    // The words after manual_task are single ids or ranges within 0 to 3, so "0-1 3" gives 0, 1
    // and 3. With no such words the list stays empty and the request names no group.
    std::vector<std::uint32_t> ids;
    if (Error err =
            common::ExpandRangeIdListArgs(cli::Args(args.begin() + 1, args.end()), 0, 3, &ids)) {
        return report(cmd, luoutput::SyntaxError("Invalid DG IDs: {}", err.message()));
    }
    for (auto id : ids) req->add_dg_ids(id);
    // The lookup result is used without a null check, so the flag must stay registered under this
    // exact name in the constructor below. Its default is an empty string, which means no policy
    // was asked for and leaves CCP_NONE in place.
    const std::string& word = cmd.flags().find("policy")->string_value();
    ::luapi::CCPolicy policy = ::luapi::CCP_NONE;
    if (!word.empty() && !consistency_policy(word, &policy)) {
        return report(cmd, luoutput::SyntaxError("Unknown consistency check policy: {}", word));
    }
    req->set_policy(policy);
    return {};
}

std::unique_ptr<cli::Command> NewStartConsistencyCheckCommand() {
    auto cmd = std::make_unique<cli::Command>("consistency_check manual_task");
    cmd->aliases = {"cc"};
    cmd->short_help = "Start consistency check manually";
    cmd->long_help = "Start consistency check manually.";
    cmd->example =
        "  # Start CC on DGs 2,3 with policy auto_fix\n"
        "    lumractl start consistency_check manual_task -p auto_fix 2 3\n\n"
        "  Policies:\n\t- stop_on_error\n\t- auto_fix";
    cmd->flags().add_string("policy", 'p', "", "Specify CC policy");
    cmd->valid_args = {"manual_task"};
    // Both callbacks hold the same request through the shared pointer. It outlives this function,
    // and run sends exactly what pre_run filled in, so pre_run has to come first.
    auto req = std::make_shared<::luapi::CCStartManualTaskRequest>();
    cmd->pre_run = [req](cli::Command& c, const cli::Args& args) {
        return check(c, args, req.get());
    };
    // The reply has no content to show. Only the call's status matters, and report both prints it
    // and hands it back as the command's result.
    cmd->run = [req](cli::Command& c, const cli::Args&) -> Error {
        ::luapi::Void reply;
        return report(c, call_api([&](api::LumraAPIClient& cl, grpc::ClientContext& ctx) {
                          return cl.pub().CCStartManualTask(&ctx, *req, &reply);
                      }));
    };
    return cmd;
}

}  // namespace

// Check::kService makes the group run CommonCheck before the argument check and the call of its
// subcommand.
std::unique_ptr<cli::Command> NewStartCommand() {
    auto group =
        new_group("start", {}, "Start a task of a component", "Start a task of a component.",
                  "\n  # Start a manual consistency check\n"
                  "    lumractl start consistency_check manual_task",
                  Check::kService);
    group->add(NewStartConsistencyCheckCommand());
    return group;
}

}  // namespace lumractl::subcmd
