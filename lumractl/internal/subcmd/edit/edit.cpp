/*
 * Builds the edit command group and puts the drive group, physical drive and config subcommands
 * under it. The group adds its names, help texts and the Check::kService setting; the argument
 * checks and calls belong to the subcommands, each made by its own factory function.
 */
#include "internal/subcmd/edit/edit_commands.h"
#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewEditCommand() {
    auto group = new_group(
        "edit", {"e"}, "Edit a LUMRA component settings", "Edit a LUMRA component setting.",
        "  # Adjust DG0 rebuild speed to high (value options: [low|normal|high])\n"
        "    lumractl edit dg 0 rebuild_speed high\n\n"
        "  # Manually mark PD0 state to offline\n    lumractl edit pd 0 marker offline\n\n"
        "  # Manually mark PD0 a bad drive\n    lumractl edit pd 0 marker bad\n\n"
        "  # Set PD0 as a global hostspare\n    lumractl edit pd 0 hotspare global\n\n"
        "  # Set PD0 as the hotspare for DG0 and DG1\n    lumractl edit pd 0 hotspare 0,1",
        Check::kService);
    group->add(NewEditDriveGroupCommand());
    group->add(NewEditPhysicalDriveCommand());
    group->add(NewEditConfigCommand());
    return group;
}

}  // namespace lumractl::subcmd
