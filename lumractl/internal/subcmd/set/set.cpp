/*
 * Builds the set command group, which runs the common service check ahead of its subcommands and
 * holds one of them, consistency_check, built by a constructor declared in its own header.
 */
#include "internal/subcmd/set/consistency_check.h"
#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewSetCommand() {
    auto group = new_group(
        "set", {}, "Set the config value of a component", "Set the config value of a component.",
        "\n  # Set the schedule_mode of consistency check to daily starting from "
        "2022/05/05 12:00\n"
        "    lumractl set consistency_check schedule_mode daily 2022/05/05 12",
        Check::kService);
    group->add(NewSetConsistencyCheckCommand());
    return group;
}

}  // namespace lumractl::subcmd
