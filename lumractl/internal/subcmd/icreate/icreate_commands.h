// The subcommands of icreate, one file each.
#pragma once

#include <memory>
#include <string>

#include "internal/cli/command.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewICreatePhysicalDriveCommand();
std::unique_ptr<cli::Command> NewICreateDriveGroupCommand();
std::unique_ptr<cli::Command> NewICreateVirtualDriveCommand();

// The model text without its trailing blanks, as drives report it padded.
std::string trim_trailing_blanks(std::string text);

}  // namespace lumractl::subcmd
