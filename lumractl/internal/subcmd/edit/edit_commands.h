// The subcommands of edit, one file each.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/cli/command.h"
#include "internal/luoutput/status_error.h"
#include "lumraapi_public.pb.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewEditDriveGroupCommand();
std::unique_ptr<cli::Command> NewEditPhysicalDriveCommand();
std::unique_ptr<cli::Command> NewEditConfigCommand();

// The SED key file: one "<GUID>,<KEY>" per line, blanks ignored; read and tested whole.
Error ReadSedKey(const std::string& file, ::luapi::SedConfig* config);

}  // namespace lumractl::subcmd
