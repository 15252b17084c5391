#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewStopCommand() {
    return new_group("stop", {}, "Stop the current task of a component",
                     "Stop the current task of a component.",
                     "\n  # Stop the current consistency check task\n"
                     "    lumractl stop consistency_check current_task",
                     Check::kService);
}

}  // namespace lumractl::subcmd
