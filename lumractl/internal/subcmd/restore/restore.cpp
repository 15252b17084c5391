#include "internal/subcmd/restore/restore_commands.h"
#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

// Restore works while the service is stopped, so only the root's pre-run hook runs first.
std::unique_ptr<cli::Command> NewRestoreCommand() {
    auto group = new_group("restore", {"re"}, "Restore a RAID component", "Restore a RAID component",
                           "  # Scan all NVMe and SCSI drives and restore latest lumra config\n"
                           "    lumractl restore config\n",
                           Check::kRootOnly);
    group->add(NewRestoreConfigCommand());
    return group;
}

}  // namespace lumractl::subcmd
