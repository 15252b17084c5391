// version: the versions of the client, the storage service and the kernel driver. A service
// that does not answer is asked through its program ("lumra_server -v") instead.
#include <fmt/format.h>

#include "internal/luapi/connection.h"
#include "internal/luapi/listing.h"
#include "internal/luoutput/command_result.h"
#include "internal/luoutput/streams.h"
#include "internal/subcmd/subcommands.h"
#include "internal/subcmd/version/version_text.h"
#include "internal/winsys/winsys.h"

namespace lumractl::subcmd {
namespace {

// The record both routes fill in. A text that no route sets stays empty, as the driver version
// does when the program answers, and is still printed with its label.
struct VersionResult {
    std::string LumraCtlVersion;
    std::string LumraServerVersion;
    std::string LumraKernelDriverVersion;
};

luoutput::ResultView view(const VersionResult& r) {
    luoutput::Json json = luoutput::Json::object();
    json["LumraCtlVersion"] = r.LumraCtlVersion;
    json["LumraServerVersion"] = r.LumraServerVersion;
    json["LumraKernelDriverVersion"] = r.LumraKernelDriverVersion;
    // The lambda keeps its own copy of r, since the view may be printed after the caller's record
    // is gone. Labels are padded to 30 columns: "lumractl version:" has 17 characters and gets 13
    // blanks.
    return {std::move(json), [r](cli::Command&) {
                std::ostream& out = luoutput::out();
                out << fmt::format("{:<30}{}\n", "lumractl version:", r.LumraCtlVersion);
                out << fmt::format("{:<30}{}\n", "lumra_server version:", r.LumraServerVersion);
                out << fmt::format("{:<30}{}\n",
                                   "lumra kernel driver version:", r.LumraKernelDriverVersion);
            }};
}

// Asks the running service; on failure prints the status line and returns the error.
Error ask_service(cli::Command& cmd, VersionResult* r) {
    api::LumraAPIClient* client = api::GetAPIClient();
    // One deadline covers both calls.
    auto deadline = std::chrono::system_clock::now() + api::kCallTimeout;
    ::luapi::VersionReply version;
    {
        // A gRPC client context serves a single call, so each call has its own. The deadline is a
        // point in time, so the second call gets only what the first left over.
        grpc::ClientContext context;
        api::set_call_deadline(context, deadline);
        Error err = api::status_error(client->pub().Version(&context, {}, &version));
        if (err) {
            luoutput::OutputCommandResult(cmd, err);
            return err;
        }
    }
    ::luapi::ExtendedVersionReply extended;
    {
        grpc::ClientContext context;
        api::set_call_deadline(context, deadline);
        Error err = api::status_error(client->priv().ExtendedVersion(&context, {}, &extended));
        if (err) {
            luoutput::OutputCommandResult(cmd, err);
            return err;
        }
    }
    // r is filled only once both calls have succeeded, so a refused second call leaves no server
    // version behind.
    r->LumraServerVersion = version.product_line() + " " + version.server_version();
    r->LumraKernelDriverVersion = extended.kmod_version();
    return {};
}

Error run_version(cli::Command& cmd, const cli::Args&) {
    VersionResult r;
    r.LumraCtlVersion = client_version_text();
    // The route is settled here: when the check passes and a call then fails, the command ends
    // with that error and does not turn to the program.
    if (api::CheckLumraServer()) {
        if (Error err = ask_service(cmd, &r)) return err;
    } else {
        winsys::ProgramResult program = winsys::run_program(api::LumraServerBin(), {"-v"});
        // run_program sets error both when the start fails and when the exit code is not 0, so one
        // branch covers the two.
        if (!program.started || program.exit_code != 0) {
            Error err = Error::plain(program.error);
            luoutput::OutputCommandResult(cmd, err);
            return err;
        }
        // Taken as it comes, line end included; whatever the program wrote to standard error is in
        // it too.
        r.LumraServerVersion = program.output;
    }
    luoutput::OutputCommandResult(cmd, {}, view(r));
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewVersionCommand() {
    auto cmd = std::make_unique<cli::Command>("version");
    cmd->short_help = "Display the version information of the Vantorix\u2122";
    cmd->long_help = cmd->short_help;
    cmd->run = run_version;
    return cmd;
}

}  // namespace lumractl::subcmd
