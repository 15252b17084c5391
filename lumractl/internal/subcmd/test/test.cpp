// test (hidden): the request counters of the kernel driver, for the product's own testing.
#include <fmt/format.h>

#include "internal/luapi/connection.h"
#include "internal/luoutput/command_result.h"
#include "internal/luoutput/streams.h"
#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {
namespace {

// Fetches the counters with one call and prepares them in two forms, a JSON object and a text
// table, leaving the choice to OutputCommandResult.
Error run_test(cli::Command& cmd, const cli::Args&) {
    api::LumraAPIClient* client = api::GetAPIClient();
    grpc::ClientContext context;
    api::set_call_deadline(context);
    ::luapi::TestReply reply;
    // On failure just the error is reported. The counters in reply are not used, and the function
    // returns before any result is built.
    if (Error err = api::status_error(client->priv().Test(&context, {}, &reply))) {
        luoutput::OutputCommandResult(cmd, err);
        return err;
    }
    luoutput::Json json = luoutput::Json::object();
    json["TotalGpuSubCnt"] = reply.total_gpu_request();
    json["InflightGpuSubCnt"] = reply.inflight_gpu_request();
    json["TotalCpuSubCnt"] = reply.total_cpu_request();
    json["InflightCpuSubCnt"] = reply.inflight_cpu_request();
    luoutput::OutputCommandResult(
        cmd, {},
        luoutput::ResultView{
            json, [reply](cli::Command&) {
                std::ostream& out = luoutput::out();
                // The label is left-aligned and padded to 30 columns, so the numbers line up
                // whatever the length of the label.
                out << fmt::format("{:<30}{}\n", "total gpu request:", reply.total_gpu_request());
                out << fmt::format("{:<30}{}\n", "total cpu request:", reply.total_cpu_request());
                out << fmt::format("{:<30}{}\n",
                                   "inflight gpu request:", reply.inflight_gpu_request());
                out << fmt::format("{:<30}{}\n",
                                   "inflight cpu request:", reply.inflight_cpu_request());
            }});
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewTestCommand() {
    auto cmd = std::make_unique<cli::Command>("test");
    cmd->short_help = "Print the test information";
    cmd->long_help = cmd->short_help;
    cmd->hidden = true;
    // This command is not made by new_group, so it has to set the service check itself, as
    // new_group does for Check::kService.
    cmd->persistent_pre_run = api::CommonCheck;
    cmd->run = run_test;
    return cmd;
}

}  // namespace lumractl::subcmd
