// The top-level commands of lumractl, one constructor per command group.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command.h"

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

}  // namespace lumractl::subcmd
