// The subcommands of list, one file each, and the small helpers their rows share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command.h"
#include "internal/luoutput/state_text.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewListNVMeDriveCommand();
std::unique_ptr<cli::Command> NewListPhysicalDriveCommand();
std::unique_ptr<cli::Command> NewListDriveGroupCommand();
std::unique_ptr<cli::Command> NewListVirtualDriveCommand();
std::unique_ptr<cli::Command> NewListEventCommand();

namespace list {

// Device texts come padded with blanks; the rows show them without.
std::string trim_right(std::string text);
std::string trim(std::string text);
// "N/A" for -1, else the number.
std::string id_or_na(std::int64_t id);
// The state cell: the state, then " (progress status)" while something is in progress.
std::string state_cell(const luoutput::StateText& s);
// Every list command takes flags only.
Error no_arguments(cli::Command& cmd, const cli::Args& args);
// The named groups split at 3: the service's groups and the imported ones; a parse error
// is status 3 "Specified DG ID in incorrect format: ...".
Error parse_dg_ids(const std::vector<std::string>& texts, std::vector<std::int32_t>* service,
                   std::vector<std::int32_t>* imported);

}  // namespace list
}  // namespace lumractl::subcmd
