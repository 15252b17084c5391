#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewListCommand() {
    return new_group("list", {"l", "ls"}, "List RAID component", "List RAID components.",
                     "  # List all NVMe drives that can be created as PD.\n"
                     "    lumractl list nvme_drive\n\n"
                     "  # List all physical drives.\n    lumractl list physical_drive\n\n"
                     "  # List all drive groups.\n    lumractl list drive_group\n\n"
                     "  # List all virtual drives.\n    lumractl list virtual_drive\n\n"
                     "  # List all event.\n    lumractl list event",
                     Check::kService);
}

}  // namespace lumractl::subcmd
