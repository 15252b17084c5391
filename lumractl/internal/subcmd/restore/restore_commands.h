// The subcommands of restore.
#pragma once

#include <memory>

#include "internal/cli/command.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewRestoreConfigCommand();

}  // namespace lumractl::subcmd
