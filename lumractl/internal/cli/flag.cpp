/*
 * Holds the typed values of command-line flags and the sets that own them. A FlagSet creates each
 * flag and stores its default; later the parser looks flags up by name or letter and passes text
 * to Flag::set, which converts it and marks the flag as changed. The defaults are kept apart from
 * the current values, so help texts stay the same after parsing.
 */
#include "internal/cli/flag.h"

#include <fmt/format.h>

#include "pkg/common/goparse.h"

namespace lumractl::cli {

Flag::Flag(FlagType type, std::string name, char shorthand, std::string usage)
    : type_(type), name_(std::move(name)), shorthand_(shorthand), usage_(std::move(usage)) {}

std::string Flag::set(std::string_view text) {
    switch (type_) {
        case FlagType::kBool: {
            // Parsed into a local first, so that a failed parse leaves both the stored value and
            // changed_ as they were.
            bool value = false;
            std::string error;
            if (!common::parse_bool(text, &value, &error)) return error;
            bool_value_ = value;
            break;
        }
        case FlagType::kString:
            string_value_ = std::string(text);
            break;
        case FlagType::kInt32: {
            // Base 0 lets the prefix choose the base, so "0x10" gives 16. The size of 32 bits
            // keeps the result within what the cast below can hold.
            common::ParsedInt parsed = common::parse_int(text, 0, 32);
            if (!parsed.error.empty()) return parsed.error;
            int_value_ = static_cast<std::int32_t>(parsed.value);
            break;
        }
        case FlagType::kStringList: {
            // The first value given replaces the (empty) default; later ones add to it.
            if (!changed_) list_value_.clear();
            std::string_view rest = text;
            // Splits at each comma and keeps empty parts: "0,1" adds "0" and "1", "a," adds "a"
            // and an empty string, and an empty text adds one empty string.
            while (true) {
                std::size_t comma = rest.find(',');
                list_value_.emplace_back(rest.substr(0, comma));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            break;
        }
    }
    // Reached only on success, and after the list case, which needs the old mark to tell the first
    // value from later ones.
    changed_ = true;
    return {};
}

std::string Flag::display_name() const {
    if (shorthand_ != 0) return fmt::format("-{}, --{}", shorthand_, name_);
    return "--" + name_;
}

std::string Flag::type_word() const {
    switch (type_) {
        case FlagType::kBool:
            return {};
        case FlagType::kString:
            return "string";
        case FlagType::kInt32:
            return "int32";
        case FlagType::kStringList:
            return "strings";
    }
    return {};
}

// Reads the stored default and not the current value. A numa default of -1 gives " (default -1)",
// while 0, an empty string, booleans and lists give nothing.
std::string Flag::default_note() const {
    switch (type_) {
        case FlagType::kBool:
            return {};
        case FlagType::kString:
            return default_string_.empty() ? std::string()
                                           : fmt::format(" (default \"{}\")", default_string_);
        case FlagType::kInt32:
            return default_int_ == 0 ? std::string() : fmt::format(" (default {})", default_int_);
        case FlagType::kStringList:
            return {};
    }
    return {};
}

Flag& FlagSet::add(std::unique_ptr<Flag> flag) {
    // The set holds pointers, so the references returned here stay valid when the vector grows.
    flags_.push_back(std::move(flag));
    return *flags_.back();
}

Flag& FlagSet::add_bool(std::string name, char shorthand, std::string usage) {
    return add(
        std::make_unique<Flag>(FlagType::kBool, std::move(name), shorthand, std::move(usage)));
}

Flag& FlagSet::add_string(std::string name, char shorthand, std::string default_value,
                          std::string usage) {
    Flag& flag = add(
        std::make_unique<Flag>(FlagType::kString, std::move(name), shorthand, std::move(usage)));
    // Sets the default and the current value together without marking the flag as changed, so a
    // command can still tell whether the user gave it.
    flag.set_default_string(std::move(default_value));
    return flag;
}

Flag& FlagSet::add_int32(std::string name, char shorthand, std::int32_t default_value,
                         std::string usage) {
    Flag& flag =
        add(std::make_unique<Flag>(FlagType::kInt32, std::move(name), shorthand, std::move(usage)));
    flag.set_default_int(default_value);
    return flag;
}

Flag& FlagSet::add_string_list(std::string name, char shorthand, std::string usage) {
    return add(std::make_unique<Flag>(FlagType::kStringList, std::move(name), shorthand,
                                      std::move(usage)));
}

Flag* FlagSet::find(std::string_view name) const {
    // The first match wins; adding a second flag of the same name is not refused, but it would
    // never be found here.
    for (const auto& flag : flags_) {
        if (flag->name() == name) return flag.get();
    }
    return nullptr;
}

Flag* FlagSet::find_shorthand(char c) const {
    // Zero marks a flag without a letter; without this check, looking up 0 would return the first
    // such flag.
    if (c == 0) return nullptr;
    for (const auto& flag : flags_) {
        if (flag->shorthand() == c) return flag.get();
    }
    return nullptr;
}

}  // namespace lumractl::cli
