/*
 * Builds the update command group, which also answers to u and up, runs the service check first
 * and holds mount_dependency as its one subcommand.
 */
#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

// Declared here because subcommands.h lists only the top-level constructors.
std::unique_ptr<cli::Command> NewUpdateMountDependencyCommand();

std::unique_ptr<cli::Command> NewUpdateCommand() {
    auto group = new_group("update", {"u", "up"}, "Update system config", "Update system config",
                           "  # Update systemd mount point dependency\n"
                           "    lumractl update mount_dependency\n",
                           Check::kService);
    group->add(NewUpdateMountDependencyCommand());
    return group;
}

}  // namespace lumractl::subcmd
