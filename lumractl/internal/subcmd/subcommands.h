// The top-level commands of lumractl, one constructor per command group.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command.h"
#include "internal/luapi/connection.h"
#include "internal/luoutput/command_result.h"
#include "lumraapi_public.pb.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewCreateCommand();
std::unique_ptr<cli::Command> NewICreateCommand();
std::unique_ptr<cli::Command> NewListCommand();
std::unique_ptr<cli::Command> NewVersionCommand();
std::unique_ptr<cli::Command> NewDescribeCommand();
std::unique_ptr<cli::Command> NewDeleteCommand();
std::unique_ptr<cli::Command> NewEditCommand();
std::unique_ptr<cli::Command> NewReplaceCommand();
std::unique_ptr<cli::Command> NewCompletionCommand();
std::unique_ptr<cli::Command> NewUpdateCommand();
std::unique_ptr<cli::Command> NewRestoreCommand();
std::unique_ptr<cli::Command> NewSetCommand();
std::unique_ptr<cli::Command> NewStartCommand();
std::unique_ptr<cli::Command> NewStopCommand();
std::unique_ptr<cli::Command> NewTestCommand();

// Registers every top-level command in the order of the command table.
void add_all(cli::Command& root);

enum class Check { kService, kRootOnly };

// A command group: its subcommands are added by the files of its directory. With
// Check::kService the group runs CommonCheck before any subcommand.
std::unique_ptr<cli::Command> new_group(std::string use, std::vector<std::string> aliases,
                                        std::string short_help, std::string long_help,
                                        std::string example, Check check);

// Prints the command's status line for err (and its JSON with --format json) and returns it.
inline Error report(cli::Command& cmd, Error err) {
    luoutput::OutputCommandResult(cmd, err);
    return err;
}

// A command whose check parses its arguments and flags into a request that its run then
// reads; the request starts as `initial`.
template <typename Request, typename Run>
void bind_request(cli::Command& cmd, Error (*check)(cli::Command&, const cli::Args&, Request*),
                  Run run, Request initial = {}) {
    auto req = std::make_shared<Request>(std::move(initial));
    cmd.pre_run = [req, check](cli::Command& c, const cli::Args& args) {
        return check(c, args, req.get());
    };
    cmd.run = [req, run](cli::Command& c, const cli::Args&) { return run(c, *req); };
}

// One call of the management API with the 300 s deadline; the status as the client's error.
template <typename Call>
Error call_api(Call&& call) {
    grpc::ClientContext context;
    api::set_call_deadline(context);
    api::LumraAPIClient* client = api::GetAPIClient();
    if (client == nullptr) return luoutput::GeneralError("LUMRA service is not running");
    return api::status_error(call(*client, context));
}

// Completion of identifiers: those not yet given that begin with the word; "no space" when
// fewer than two remain before the word is applied.
cli::CompletionAnswer complete_ids(std::vector<std::string> ids, const cli::Args& args,
                                   const std::string& word);

// The parts of a multi-object result: the ids that succeeded, the FailedIdStatus entries, and
// the per-object lines (successes first, then failures, each named by name(id)).
using FailedList = google::protobuf::RepeatedPtrField<::luapi::FailedIDStatus>;
luoutput::Json ids_json(const std::vector<std::uint32_t>& ids);
luoutput::Json failed_json(const FailedList& failed);
void print_id_lines(cli::Command& cmd, const std::vector<std::uint32_t>& ok,
                    const FailedList& failed,
                    const std::function<std::string(std::uint32_t)>& name);
// Records id as failed with the code and message of err.
void add_failed(FailedList* failed, std::uint32_t id, const Error& err);
// Reports a multi-object result and returns its status: partial_text as the partial error
// when any failed; the JSON record holds json's keys, then Successful<kind>Ids and
// Failed<kind>Ids (kind "Pd", "Dg", ...); the human form is the per-object lines.
Error output_id_result(cli::Command& cmd, std::vector<std::uint32_t> ok, FailedList failed,
                       const std::string& kind, const std::string& partial_text,
                       std::function<std::string(std::uint32_t)> name,
                       luoutput::Json json = luoutput::Json::object());

}  // namespace lumractl::subcmd
