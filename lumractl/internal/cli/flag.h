// Flags of the command tree: typed values with a long name, an optional one-letter form, a
// default and a help text. Values are kept as parsed; a command reads them after parsing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumractl::cli {

enum class FlagType { kBool, kString, kInt32, kStringList };

class Flag {
  public:
    Flag(FlagType type, std::string name, char shorthand, std::string usage);

    FlagType type() const { return type_; }
    const std::string& name() const { return name_; }
    char shorthand() const { return shorthand_; }
    const std::string& usage() const { return usage_; }
    bool hidden() const { return hidden_; }
    Flag& set_hidden() {
        hidden_ = true;
        return *this;
    }
    // True once the command line gave a value.
    bool changed() const { return changed_; }

    bool bool_value() const { return bool_value_; }
    const std::string& string_value() const { return string_value_; }
    std::int32_t int_value() const { return int_value_; }
    const std::vector<std::string>& list_value() const { return list_value_; }

    void set_default_string(std::string value) {
        string_value_ = default_string_ = std::move(value);
    }
    void set_default_int(std::int32_t value) { int_value_ = default_int_ = value; }

    // Takes a value from the command line; on failure returns the parser's text
    // ("strconv.ParseInt: parsing \"x\": invalid syntax") and keeps the old value.
    std::string set(std::string_view text);

    // "-e, --entries" or "--daemon-port": how error texts name the flag.
    std::string display_name() const;
    // The type word of the help line ("int32", "string", "strings"; none for booleans).
    std::string type_word() const;
    // The "(default ...)" part of the help line, empty when the default is the zero value.
    std::string default_note() const;

  private:
    FlagType type_;
    std::string name_;
    char shorthand_;
    std::string usage_;
    bool hidden_ = false;
    bool changed_ = false;
    bool bool_value_ = false;
    std::string string_value_;
    std::string default_string_;
    std::int32_t int_value_ = 0;
    std::int32_t default_int_ = 0;
    std::vector<std::string> list_value_;
};

class FlagSet {
  public:
    Flag& add_bool(std::string name, char shorthand, std::string usage);
    Flag& add_string(std::string name, char shorthand, std::string default_value,
                     std::string usage);
    Flag& add_int32(std::string name, char shorthand, std::int32_t default_value,
                    std::string usage);
    Flag& add_string_list(std::string name, char shorthand, std::string usage);

    Flag* find(std::string_view name) const;
    Flag* find_shorthand(char c) const;
    const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
    bool empty() const { return flags_.empty(); }

  private:
    Flag& add(std::unique_ptr<Flag> flag);
    std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace lumractl::cli
