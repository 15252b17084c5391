#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewCreateCommand() {
    return new_group("create", {"c", "cre", "crt"}, "Create a RAID component",
                     "Create a RAID component.", "", Check::kService);
}

}  // namespace lumractl::subcmd
