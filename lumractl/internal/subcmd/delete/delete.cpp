#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewDeleteCommand() {
    return new_group("delete", {"d", "del"}, "Delete LUMRA component", "Delete RAID component.", "",
                     Check::kService);
}

}  // namespace lumractl::subcmd
