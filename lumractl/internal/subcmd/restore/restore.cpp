#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

// Restore works while the service is stopped, so only the root's pre-run hook runs first.
std::unique_ptr<cli::Command> NewRestoreCommand() {
    return new_group("restore", {"re"}, "Restore a RAID component", "Restore a RAID component",
                     "  # Scan all NVMe and SCSI drives and restore latest lumra config\n"
                     "    lumractl restore config\n",
                     Check::kRootOnly);
}

}  // namespace lumractl::subcmd
