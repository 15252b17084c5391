#include "pkg/common/byte_size.h"

#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "pkg/common/goparse.h"

namespace lumractl::common {
namespace {

// The multiplier of each unit name, exact: every unit is at most 1024^6 < 2^64.
const std::map<std::string, std::uint64_t>& unit_table() {
    static const std::map<std::string, std::uint64_t> table = [] {
        std::map<std::string, std::uint64_t> t{{"", 1}, {"b", 1}};
        const char* letters = "kmgtpe";
        std::uint64_t si = 1, iec = 1;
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

// A number of digits with at most one point and at least one digit, split at the point.
bool split_decimal(const std::string& text, std::string* whole, std::string* fraction) {
    std::size_t point = text.find('.');
    if (point != std::string::npos && text.find('.', point + 1) != std::string::npos) return false;
    *whole = text.substr(0, point);
    *fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    return !whole->empty() || !fraction->empty();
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
    std::string whole, fraction;
    if (number.empty()) {
        return Error::plain(
            fmt::format("invalid byte size {}: it does not begin with a number", go_quote(text)));
    }
    if (!split_decimal(number, &whole, &fraction)) {
        return Error::plain(fmt::format("invalid byte size {}: malformed number {}", go_quote(text),
                                        go_quote(number)));
    }
    std::string unit = trim(text.substr(end));
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = unit_table().find(unit);
    if (it == unit_table().end()) return Error::plain("unhandled size name: " + unit);
    // Whole bytes in integer arithmetic, so every value below 2^64 is exact.
    using u128 = unsigned __int128;
    const u128 limit = static_cast<u128>(1) << 64;
    const u128 multiplier = it->second;
    u128 value = 0;
    for (char c : whole) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value * multiplier >= limit) return Error::plain("too large: " + text);
    }
    value *= multiplier;
    // The fraction adds multiplier * 0.d1d2... cut to whole bytes; 19 digits are exact to a
    // fraction of a byte for every unit, further digits cannot add a whole one.
    u128 digits = 0, scale = 1;
    for (std::size_t i = 0; i < fraction.size() && i < 19; ++i) {
        digits = digits * 10 + static_cast<unsigned>(fraction[i] - '0');
        scale *= 10;
    }
    value += digits * multiplier / scale;
    if (value >= limit) return Error::plain("too large: " + text);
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
