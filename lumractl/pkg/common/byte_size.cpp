#include "pkg/common/byte_size.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "pkg/common/goparse.h"

namespace lumractl::common {
namespace {

const std::map<std::string, double>& unit_table() {
    static const std::map<std::string, double> table = [] {
        std::map<std::string, double> t{{"", 1}, {"b", 1}};
        const char* letters = "kmgtpe";
        double si = 1, iec = 1;
        for (int i = 0; letters[i] != 0; ++i) {
            si *= 1000;
            iec *= 1024;
            std::string l(1, letters[i]);
            t[l] = si;
            t[l + "b"] = si;
            t[l + "i"] = iec;
            t[l + "ib"] = iec;
        }
        return t;
    }();
    return table;
}

// A number of digits with at most one point and at least one digit.
bool parse_decimal(const std::string& text, double* value) {
    int points = 0, digits = 0;
    for (char c : text) {
        if (c == '.') {
            ++points;
        } else {
            ++digits;
        }
    }
    if (points > 1 || digits == 0) return false;
    *value = std::strtod(text.c_str(), nullptr);
    return true;
}

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

std::string humanize(std::uint64_t bytes, std::uint64_t base, const char* const units[]) {
    if (bytes < 10) return fmt::format("{} B", bytes);
    int exp = 0;
    std::uint64_t power = 1;
    // The largest power of the base not above the size, found without logarithms.
    while (exp < 6 && power <= bytes / base) {
        power *= base;
        ++exp;
    }
    double value =
        std::floor(static_cast<double>(bytes) / static_cast<double>(power) * 10 + 0.5) / 10;
    return value < 10 ? fmt::format("{:.1f} {}", value, units[exp])
                      : fmt::format("{:.0f} {}", value, units[exp]);
}

}  // namespace

Error parse_byte_size(const std::string& text, std::uint64_t* bytes) {
    std::size_t end = 0;
    std::string number;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                                 text[end] == '.' || text[end] == ',')) {
        if (text[end] != ',') number += text[end];
        ++end;
    }
    double value = 0;
    if (!parse_decimal(number, &value)) {
        return Error::plain(
            fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", go_quote(number)));
    }
    std::string unit = trim(text.substr(end));
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = unit_table().find(unit);
    if (it == unit_table().end()) return Error::plain("unhandled size name: " + unit);
    value *= it->second;
    if (value >= 18446744073709551616.0) return Error::plain("too large: " + text);
    *bytes = static_cast<std::uint64_t>(value);
    return {};
}

std::string format_si_size(std::uint64_t bytes) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    return humanize(bytes, 1000, units);
}

std::string format_iec_size(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    return humanize(bytes, 1024, units);
}

}  // namespace lumractl::common
