// The subcommands of create, one file each.
#pragma once

#include <memory>

#include "internal/cli/command.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewCreatePhysicalDriveCommand();
std::unique_ptr<cli::Command> NewCreateDriveGroupCommand();
std::unique_ptr<cli::Command> NewCreateVirtualDriveCommand();

}  // namespace lumractl::subcmd
