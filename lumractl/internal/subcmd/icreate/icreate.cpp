/*
 * Builds the icreate command with its aliases and help, and hangs the three interactive create
 * commands below it. The blank trimming that their menus share is kept here as well.
 */
#include "internal/subcmd/icreate/icreate_commands.h"
#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

// Blanks and tabs at the end go, those inside stay, and a text of nothing else becomes empty.
std::string trim_trailing_blanks(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

std::unique_ptr<cli::Command> NewICreateCommand() {
    auto group =
        new_group("icreate", {"ic", "icre", "icrt"}, "Create a RAID component in interactive mode",
                  "Create a RAID component in interactive mode.",
                  "  # Create physical drive\n    lumractl icreate physical_drive\n\n"
                  "  # Create a drive group.\n    lumractl icreate drive_group\n\n"
                  "  # Create a virtual drive.\n    lumractl icreate virtual_drive",
                  Check::kService);
    group->add(NewICreatePhysicalDriveCommand());
    group->add(NewICreateDriveGroupCommand());
    group->add(NewICreateVirtualDriveCommand());
    return group;
}

}  // namespace lumractl::subcmd
