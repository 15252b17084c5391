/*
 * Assembles the command tree and gives the subcommands their shared building blocks. add_all hangs
 * each top-level command on the root, and new_group makes the parents that the set, start, stop
 * and update constructors then fill. For commands that act on several objects, add_failed collects
 * the failures and output_id_result turns both lists into one status, a JSON record and a line per
 * object.
 */
#include "internal/subcmd/subcommands.h"

#include "internal/luapi/connection.h"
#include "pkg/common/attributes.h"

namespace lumractl::subcmd {

void add_all(cli::Command& root) {
    root.add(NewCreateCommand());
    root.add(NewICreateCommand());
    root.add(NewListCommand());
    root.add(NewVersionCommand());
    root.add(NewDescribeCommand());
    root.add(NewDeleteCommand());
    root.add(NewEditCommand());
    root.add(NewReplaceCommand());
    root.add(NewCompletionCommand());
    root.add(NewUpdateCommand());
    root.add(NewRestoreCommand());
    root.add(NewSetCommand());
    root.add(NewStartCommand());
    root.add(NewStopCommand());
    root.add(NewTestCommand());
}

// The strings are taken by value and moved into the command, so callers can pass literals or
// temporaries.
std::unique_ptr<cli::Command> new_group(std::string use, std::vector<std::string> aliases,
                                        std::string short_help, std::string long_help,
                                        std::string example, Check check) {
    auto group = std::make_unique<cli::Command>(std::move(use));
    group->aliases = std::move(aliases);
    group->short_help = std::move(short_help);
    group->long_help = std::move(long_help);
    group->example = std::move(example);
    // With Check::kRootOnly the hook stays unset, and the group adds no check of its own.
    if (check == Check::kService) group->persistent_pre_run = api::CommonCheck;
    return group;
}

cli::CompletionAnswer complete_ids(std::vector<std::string> ids, const cli::Args& args,
                                   const std::string& word) {
    std::vector<std::string> left = common::RemoveExistArgs(std::move(ids), args);
    cli::CompletionAnswer answer;
    // The count is taken before the typed word filters the list. With ids 0, 1, 2 and 0 already
    // given, two are left, so the answer is kDirectiveNoFileComp even if the word is "1" and
    // matches only one.
    answer.directive = left.size() < 2 ? cli::kDirectiveNoSpace : cli::kDirectiveNoFileComp;
    answer.candidates = common::GetAllMatchedPrefix(left, word);
    return answer;
}

luoutput::Json ids_json(const std::vector<std::uint32_t>& ids) {
    luoutput::Json json = luoutput::Json::array();
    for (auto id : ids) json.push_back(id);
    return json;
}

luoutput::Json failed_json(const FailedList& failed) {
    luoutput::Json json = luoutput::Json::array();
    for (const auto& f : failed) {
        luoutput::Json entry = luoutput::Json::object();
        entry["Id"] = f.id();
        entry["ErrorCode"] = f.code();
        entry["ErrorMessage"] = f.error_message();
        json.push_back(std::move(entry));
    }
    return json;
}

void print_id_lines(cli::Command& cmd, const std::vector<std::uint32_t>& ok,
                    const FailedList& failed,
                    const std::function<std::string(std::uint32_t)>& name) {
    for (auto id : ok) luoutput::PrintCommandResult(cmd, {}, name(id));
    for (const auto& f : failed) {
        // The code and message are rebuilt into an Error, so that a failure line is printed the
        // same way as any failed command.
        luoutput::PrintCommandResult(cmd, Error::status(f.code(), f.error_message()), name(f.id()));
    }
}

void add_failed(FailedList* failed, std::uint32_t id, const Error& err) {
    // Splits a client error into the number and text that the failure entry stores, so local
    // errors and service errors end up in the same list.
    auto cm = luoutput::ExtractCodeMessage(err);
    auto* f = failed->Add();
    f->set_id(id);
    f->set_code(cm.code);
    f->set_error_message(cm.message);
}

Error output_id_result(cli::Command& cmd, std::vector<std::uint32_t> ok, FailedList failed,
                       const std::string& kind, const std::string& partial_text,
                       std::function<std::string(std::uint32_t)> name, luoutput::Json json) {
    // The text is passed as an argument to "{}" and not as the format itself, so braces in it are
    // printed as they are.
    Error result = failed.empty() ? Error() : luoutput::CommandPartialError("{}", partial_text);
    // Both JSON lists must be built before the call below, which moves ok and failed into the
    // closure that prints the human form.
    json["Successful" + kind + "Ids"] = ids_json(ok);
    json["Failed" + kind + "Ids"] = failed_json(failed);
    luoutput::OutputCommandResult(
        cmd, result,
        luoutput::ResultView{std::move(json), [ok = std::move(ok), failed = std::move(failed),
                                               name = std::move(name)](cli::Command& c) {
                                 print_id_lines(c, ok, failed, name);
                             }});
    return result;
}

}  // namespace lumractl::subcmd
