/*
 * Checks command arguments and expands device ranges before a command uses them. The count and
 * prefix checks answer with a message, empty on success, while the expansion returns an Error and
 * appends names to the caller's list. Prefix comparison is shared and case-sensitive, and
 * bracket_list gives the error texts their list form.
 */
#include "pkg/common/args.h"

#include <fmt/format.h>

#include "pkg/common/ranges.h"

namespace lumractl::common {
namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
    // compare clamps the length to the end of s, so a text shorter than the prefix is simply
    // unequal and nothing throws.
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string bracket_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    return out + "]";
}

std::string MinArgs(const std::vector<std::string>& args, int n) {
    if (static_cast<int>(args.size()) >= n) return {};
    return fmt::format("Requires at least {} argument(s)", n);
}

std::string ExactArgs(const std::vector<std::string>& args, int n) {
    if (static_cast<int>(args.size()) == n) return {};
    return fmt::format("Requires exactly {} argument(s)", n);
}

std::string CheckValidPrefix(const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        bool ok = false;
        for (const auto& p : prefixes) ok = ok || starts_with(arg, p);
        // The first argument without a matching prefix ends the check, so later bad ones are not
        // reported. With no arguments the check passes.
        if (!ok)
            return fmt::format("Invalid prefix: {} (Expects: {})", arg, bracket_list(prefixes));
    }
    return {};
}

Error ExpandRangeArg(const std::vector<std::string>& ranged_prefixes, const std::string& arg,
                     std::uint32_t min, std::uint32_t max, std::vector<std::string>* out) {
    for (const auto& prefix : ranged_prefixes) {
        // Both conditions must hold: "/dev/nvme0n1" has the prefix, but "0n1" is no identifier
        // list, so it falls through to the end and is kept whole.
        if (!starts_with(arg, prefix) || !is_identifier_list(arg.substr(prefix.size()))) continue;
        std::size_t lead_end = arg.find_first_of("0123456789");
        std::string lead = arg.substr(0, lead_end);
        std::vector<std::uint32_t> ids;
        // The ids are collected locally first, so a range that fails leaves out as it was.
        if (Error err = ExpandRangeIdList(arg.substr(lead_end), min, max, &ids)) return err;
        for (std::uint32_t id : ids) out->push_back(lead + std::to_string(id));
        return {};
    }
    out->push_back(arg);
    return {};
}

bool IsValidGUID(const std::string& text) {
    return starts_with(text, "nqn.") || starts_with(text, "t10.") || starts_with(text, "naa.");
}

}  // namespace lumractl::common
