/*
 * Assembles the describe command group and provides the text helpers its subcommands share. Each
 * subcommand comes from its own factory function and is handed to the group, which is then
 * returned to the caller as its owner. The helpers keep no state: some write straight to
 * luoutput::out(), so the order of calls is the order of the output, and the others return a
 * string or JSON value for the caller to place.
 */
#include <fmt/format.h>

#include "internal/luoutput/streams.h"
#include "internal/subcmd/describe/describe_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/byte_size.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewDescribeCommand() {
    auto group =
        new_group("describe", {"desc"}, "Show details of a RAID component",
                  "Show details of a RAID component",
                  "  # Show details of DG0 information\n    lumractl describe drive_group 0\n\n"
                  "  # Show details of PD0 information.\n    lumractl describe physical_drive 0\n\n"
                  "  # Show details LED config information.\n    lumractl describe config led%s\n\n"
                  "  # Show detail information of VD1 from DG0\n"
                  "    lumractl describe virtual_drive 0 1\n\n"
                  "  # Show CC configs and status\n    lumractl describe consistency_check",
                  Check::kService);
    group->add(NewDescribeDriveGroupCommand());
    group->add(NewDescribeVirtualDriveCommand());
    group->add(NewDescribePhysicalDriveCommand());
    group->add(NewDescribeConfigCommand());
    group->add(NewDescribeConsistencyCheckCommand());
    return group;
}

namespace describe {

void line(const std::string& label, const std::string& value) {
    luoutput::out() << fmt::format("{:<20}{}\n", label, value);
}

std::string size_with_bytes(std::uint64_t bytes) {
    std::string text = common::format_si_size(bytes);
    // Below 1000 the exact count would add nothing, so 0 stays "0 B", while 3840000000000 becomes
    // "3.8 TB (3840000000000 B)".
    if (bytes >= 1000) text += fmt::format(" ({} B)", bytes);
    return text;
}

std::string state_text(const std::string& state, const std::string& progress,
                       const std::string& status) {
    // Empty progress means nothing is under way, and status is then ignored. "REBUILD", "37.20%"
    // and "in-progress" give "REBUILD (37.20% in-progress)".
    if (progress.empty()) return state;
    return state + " (" + progress + " " + status + ")";
}

void attributes(const std::string& label, const std::map<std::string, std::string>& attrs) {
    luoutput::out() << label << "\n";
    // std::map iterates in key order, so the lines come out sorted by attribute name.
    for (const auto& [k, v] : attrs) luoutput::out() << fmt::format("{:<20}{} = {}\n", "", k, v);
}

luoutput::Json attrs_json(const std::map<std::string, std::string>& attrs) {
    luoutput::Json json = luoutput::Json::object();
    for (const auto& [k, v] : attrs) json[k] = v;
    return json;
}

std::string trim_right(std::string text) {
    // The empty test must come first, because back() on an empty string is undefined. Text made
    // only of padding ends up empty.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\0'))
        text.pop_back();
    return text;
}

}  // namespace describe
}  // namespace lumractl::subcmd
