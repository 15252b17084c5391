/*
 * Reads an INI file and lays its entries over the current values.
 */
#include "lumraserver/host/ini_config.h"

#include "lumraserver/platform/file_io.h"

namespace lumra {

bool IniConfig::load(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Parsed separately, because parse_text keeps existing entries and would let the defaults win.
    Values parsed;
    if (!parse_file(path, parsed)) return false;
    for (const auto& [key, value] : parsed) values_[key] = value;
    return true;
}

bool IniConfig::parse_file(const std::string& path, Values& out) {
    std::string text;
    if (lumra_os_read_file(path, text, true) != 0) return false;
    parse_text(text, out);
    return true;
}

}  // namespace lumra
