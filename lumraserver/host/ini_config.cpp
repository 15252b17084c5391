/*
 * Parses INI text into a flat map and answers lookups from it. The constructor fills the map with
 * the defaults, parse_text fills a map supplied by the caller, and get_bool reads through
 * get_text, which takes the lock.
 */
#include "lumraserver/host/ini_config.h"

#include <algorithm>
#include <cctype>

namespace lumra {

namespace {

// The C locale's white space: space, \t, \n, \v, \f, \r.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string without_spaces(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
        if (!is_c_space(c)) out.push_back(c);
    }
    return out;
}

}  // namespace

IniConfig::IniConfig(const Defaults& defaults) {
    for (const auto& [section, keys] : defaults) {
        for (const auto& [key, value] : keys) values_[composite_key(section, key)] = value;
    }
}

// A key that stands before any section header has an empty section, so "hags" is stored as
// "-hags".
std::string IniConfig::composite_key(const std::string& section, const std::string& key) {
    return section + "-" + key;
}

void IniConfig::parse_text(const std::string& text, Values& out) {
    std::string section;
    size_t pos = 0;
    while (pos < text.size()) {
        // CR and LF each end a line, so a CRLF pair yields an extra empty line, which is skipped
        // below.
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        // Blanks are removed wherever they stand, so "[ global ]" is the section "global" and
        // "true # note" is the value "true#note".
        std::string line = without_spaces(text.substr(pos, end - pos));
        pos = end + 1;

        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        size_t eq = line.find('=');
        // A line without '=' or with nothing before it is ignored.
        if (eq == std::string::npos || eq == 0) continue;
        // emplace keeps an existing entry, so the first duplicate wins. Splitting at the first '='
        // turns "root_ca=a=b" into the value "a=b".
        out.emplace(composite_key(section, line.substr(0, eq)), line.substr(eq + 1));
    }
}

std::string IniConfig::get_text(const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = values_.find(composite_key(section, key));
    return found == values_.end() ? std::string() : found->second;
}

bool IniConfig::get_bool(const std::string& section, const std::string& key) {
    // No lock is taken here, since get_text locks the non-recursive mutex itself and returns a
    // copy.
    std::string value = get_text(section, key);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return value == "true" || value == "1";
}

}  // namespace lumra
