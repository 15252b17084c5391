#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewDescribeCommand() {
    return new_group(
        "describe", {"desc"}, "Show details of a RAID component",
        "Show details of a RAID component",
        "  # Show details of DG0 information\n    lumractl describe drive_group 0\n\n"
        "  # Show details of PD0 information.\n    lumractl describe physical_drive 0\n\n"
        "  # Show details LED config information.\n    lumractl describe config led%s\n\n"
        "  # Show detail information of VD1 from DG0\n"
        "    lumractl describe virtual_drive 0 1\n\n"
        "  # Show CC configs and status\n    lumractl describe consistency_check",
        Check::kService);
}

}  // namespace lumractl::subcmd
