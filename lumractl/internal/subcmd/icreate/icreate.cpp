#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewICreateCommand() {
    return new_group("icreate", {"ic", "icre", "icrt"},
                     "Create a RAID component in interactive mode",
                     "Create a RAID component in interactive mode.",
                     "  # Create physical drive\n    lumractl icreate physical_drive\n\n"
                     "  # Create a drive group.\n    lumractl icreate drive_group\n\n"
                     "  # Create a virtual drive.\n    lumractl icreate virtual_drive",
                     Check::kService);
}

}  // namespace lumractl::subcmd
