#include "internal/subcmd/subcommands.h"

#include "internal/luapi/connection.h"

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

std::unique_ptr<cli::Command> new_group(std::string use, std::vector<std::string> aliases,
                                        std::string short_help, std::string long_help,
                                        std::string example, Check check) {
    auto group = std::make_unique<cli::Command>(std::move(use));
    group->aliases = std::move(aliases);
    group->short_help = std::move(short_help);
    group->long_help = std::move(long_help);
    group->example = std::move(example);
    if (check == Check::kService) group->persistent_pre_run = api::CommonCheck;
    return group;
}

}  // namespace lumractl::subcmd
