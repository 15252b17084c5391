#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewReplaceCommand() {
    return new_group("replace", {"rep"}, "Replace a RAID component", "Replace RAID component.",
                     "  # Replace a physical drive.\n"
                     "    lumractl replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>\n",
                     Check::kService);
}

}  // namespace lumractl::subcmd
