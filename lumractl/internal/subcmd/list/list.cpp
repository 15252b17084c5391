/*
 * Builds the list command out of its five subcommands and provides the text and argument helpers
 * they share. The group only names and holds the subcommands; each brings its own flags, checks
 * and run. The helpers keep no state: some shape texts for cells, while others check arguments
 * before a request is made. Group ids are divided here too, which decides whether a listing turns
 * to the service or to the imported groups.
 */
#include "internal/subcmd/list/list_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/ranges.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewListCommand() {
    auto group = new_group("list", {"l", "ls"}, "List RAID component", "List RAID components.",
                           "  # List all NVMe drives that can be created as PD.\n"
                           "    lumractl list nvme_drive\n\n"
                           "  # List all physical drives.\n    lumractl list physical_drive\n\n"
                           "  # List all drive groups.\n    lumractl list drive_group\n\n"
                           "  # List all virtual drives.\n    lumractl list virtual_drive\n\n"
                           "  # List all event.\n    lumractl list event",
                           Check::kService);
    group->add(NewListNVMeDriveCommand());
    group->add(NewListPhysicalDriveCommand());
    group->add(NewListDriveGroupCommand());
    group->add(NewListVirtualDriveCommand());
    group->add(NewListEventCommand());
    return group;
}

namespace list {

// Also drops NUL characters, which can fill up a fixed-width device text.
std::string trim_right(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// Trimming the right end first turns an all-blank text into an empty one. At the front only blanks
// and tabs go, so a leading line break stays.
std::string trim(std::string text) {
    text = trim_right(std::move(text));
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    return text.substr(start);
}

std::string id_or_na(std::int64_t id) { return id == -1 ? "N/A" : std::to_string(id); }

// Progress decides: without it a status is left out as well.
std::string state_cell(const luoutput::StateText& s) {
    if (s.progress.empty()) return s.state;
    return s.state + " (" + s.progress + " " + s.status + ")";
}

// Reports the error itself, so callers just return it.
Error no_arguments(cli::Command& cmd, const cli::Args& args) {
    if (!args.empty()) return report(cmd, luoutput::SyntaxError("Requires no argument"));
    return {};
}

// Splits the named groups at 3: the service's groups, then the imported ones.
Error parse_dg_ids(const std::vector<std::string>& texts, std::vector<std::int32_t>* service,
                   std::vector<std::int32_t>* imported) {
    // Ids are gathered here first, so a parse error leaves both result lists untouched.
    std::vector<std::int32_t> ids;
    if (Error err = common::ParseRangedStr2Int32(texts, &ids)) {
        return luoutput::SyntaxError("Specified DG ID in incorrect format: {}", err.message());
    }
    // Ids are appended, so callers pass empty lists. The range 2-5 puts 2 and 3 with the service
    // and 4 and 5 with the imported groups.
    for (auto id : ids) (id > 3 ? imported : service)->push_back(id);
    return {};
}

}  // namespace list
}  // namespace lumractl::subcmd
