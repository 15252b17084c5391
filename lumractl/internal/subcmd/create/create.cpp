/*
 * Builds the command group for create and hands it to the caller as a unique_ptr. Each factory
 * returns a finished subcommand, and the group takes ownership of it through add. Parsing, checks
 * and service calls stay in the subcommands, so a new kind of component needs its factory added
 * here.
 */
#include "internal/subcmd/create/create_commands.h"
#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewCreateCommand() {
    auto group = new_group("create", {"c", "cre", "crt"}, "Create a RAID component",
                           "Create a RAID component.",
                           "  # Create a physical drive from an NVMe drive\n"
                           "    lumractl create physical_drive /dev/nvme0\n\n"
                           "  # Create a RAID5 drive group from PD0, PD1 and PD2\n"
                           "    lumractl create drive_group RAID5 0-2\n\n"
                           "  # Create a virtual drive with all free space of DG0\n"
                           "    lumractl create virtual_drive 0",
                           Check::kService);
    group->add(NewCreatePhysicalDriveCommand());
    group->add(NewCreateDriveGroupCommand());
    group->add(NewCreateVirtualDriveCommand());
    return group;
}

}  // namespace lumractl::subcmd
