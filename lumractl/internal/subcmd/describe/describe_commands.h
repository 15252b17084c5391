// The subcommands of describe, one file each, and the labelled lines they print.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command.h"
#include "internal/luoutput/go_json.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewDescribeDriveGroupCommand();
std::unique_ptr<cli::Command> NewDescribeVirtualDriveCommand();
std::unique_ptr<cli::Command> NewDescribePhysicalDriveCommand();
std::unique_ptr<cli::Command> NewDescribeConfigCommand();
std::unique_ptr<cli::Command> NewDescribeConsistencyCheckCommand();

namespace describe {

// "Label:" left-justified in 20 columns, then the value and a line end.
void line(const std::string& label, const std::string& value);
// A size in decimal units, followed by " (N B)" from 1000 bytes on.
std::string size_with_bytes(std::uint64_t bytes);
// "[0 1 2]"; "[]" when empty.
template <typename T>
std::string list_text(const std::vector<T>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += " ";
        text += std::to_string(items[i]);
    }
    return text + "]";
}
// The state, then " (progress status)" while something is in progress.
std::string state_text(const std::string& state, const std::string& progress,
                       const std::string& status);
// "Attributes:" alone, then one "key = value" line per attribute, indented 20 columns.
void attributes(const std::string& label, const std::map<std::string, std::string>& attrs);
luoutput::Json attrs_json(const std::map<std::string, std::string>& attrs);
std::string trim_right(std::string text);

}  // namespace describe
}  // namespace lumractl::subcmd
