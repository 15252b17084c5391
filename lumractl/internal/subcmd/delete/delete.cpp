/*
 * Builds the delete command group, reachable as delete, d or del, and hands it the five
 * subcommands built by the factories in delete_commands.h; each of them checks its own arguments
 * and issues its own delete.
 */
#include "internal/subcmd/delete/delete_commands.h"
#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewDeleteCommand() {
    auto group =
        new_group("delete", {"d", "del"}, "Delete LUMRA component", "Delete RAID component.",
                  "  # Delete DG0\n    lumractl delete drive_group 0\n\n"
                  "  # Delete VD0 in DG0\n    lumractl delete virtual_drive 0 0",
                  Check::kService);
    group->add(NewDeleteDriveGroupCommand());
    group->add(NewDeleteVirtualDriveCommand());
    group->add(NewDeletePhysicalDriveCommand());
    group->add(NewDeleteConfigCommand());
    group->add(NewDeleteEventCommand());
    return group;
}

}  // namespace lumractl::subcmd
