// The subcommands of delete, one file each.
#pragma once

#include <memory>

#include "internal/cli/command.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewDeleteDriveGroupCommand();
std::unique_ptr<cli::Command> NewDeleteVirtualDriveCommand();
std::unique_ptr<cli::Command> NewDeletePhysicalDriveCommand();
std::unique_ptr<cli::Command> NewDeleteConfigCommand();
std::unique_ptr<cli::Command> NewDeleteEventCommand();

}  // namespace lumractl::subcmd
