// Checks of argument counts, device-name prefixes and drive identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/luoutput/status_error.h"

namespace lumractl::common {

// Empty text when the check passes, else the text the command reports.
std::string MinArgs(const std::vector<std::string>& args, int n);
std::string ExactArgs(const std::vector<std::string>& args, int n);
std::string CheckValidPrefix(const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& args);

// "/dev/nvme0-2,5" with the prefix "/dev/nvme" gives /dev/nvme0, 1, 2 and 5; an argument
// that is no prefix followed by an identifier list is returned alone.
Error ExpandRangeArg(const std::vector<std::string>& ranged_prefixes, const std::string& arg,
                     std::uint32_t min, std::uint32_t max, std::vector<std::string>* out);

bool IsValidGUID(const std::string& text);

// "[a b c]": a list as the error texts show it.
std::string bracket_list(const std::vector<std::string>& items);

}  // namespace lumractl::common
