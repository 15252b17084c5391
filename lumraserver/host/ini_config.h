// A small INI reader: "[section]" headers and "key=value" lines, over a table of defaults.
// Values are addressed by the composite key "<section>-<key>".
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace lumra {

class IniConfig {
  public:
    // section -> key -> value text
    using Defaults = std::map<std::string, std::map<std::string, std::string>>;
    // composite key -> value text
    using Values = std::map<std::string, std::string>;

    explicit IniConfig(const Defaults& defaults);

    // Reads the file and applies its entries over the current values. False when the file
    // cannot be read; the values are then unchanged.
    bool load(const std::string& path);
    // False only when the file cannot be read.
    static bool parse_file(const std::string& path, Values& out);
    // The line rules, on text already read. Never fails: lines it does not understand are
    // ignored, and the first occurrence of a key wins.
    static void parse_text(const std::string& text, Values& out);

    // "true" or "1", in any letter case, is true; anything else, an empty or a missing value
    // included, is false.
    bool get_bool(const std::string& section, const std::string& key);
    // The value as it stands; empty when the key has neither a value nor a default.
    std::string get_text(const std::string& section, const std::string& key);

    static std::string composite_key(const std::string& section, const std::string& key);

  private:
    std::mutex mutex_;
    Values values_;  // guarded by mutex_
};

}  // namespace lumra
