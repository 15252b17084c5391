#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewStartCommand() {
    return new_group("start", {}, "Start a task of a component", "Start a task of a component.",
                     "\n  # Start a manual consistency check\n"
                     "    lumractl start consistency_check manual_task",
                     Check::kService);
}

}  // namespace lumractl::subcmd
