// Number, boolean and quoting rules of the command line. Scripts written for the tool rely on
// the exact forms it accepts ("0x1F", "1_000", "t", "F") and on the exact error texts, so
// these follow one fixed grammar instead of whatever the C library's strtol accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumractl::common {

struct ParsedInt {
    std::int64_t value = 0;
    std::string error;  // empty on success
    bool out_of_range = false;
};

struct ParsedUint {
    std::uint64_t value = 0;
    std::string error;
    bool out_of_range = false;
};

// base 0 takes the base from the prefix (0x, 0o, 0b, a leading 0 for octal) and admits
// underscores between digits; base 10 admits plain decimal digits only. bits is the width
// of the target type. func names the routine in the error text ("ParseInt", "Atoi").
ParsedInt parse_int(std::string_view text, int base, int bits, std::string_view func = "ParseInt");
ParsedUint parse_uint(std::string_view text, int base, int bits,
                      std::string_view func = "ParseUint");

// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
bool parse_bool(std::string_view text, bool* value, std::string* error);

// The text in double quotes with backslash escapes for quotes, backslashes and bytes that
// are not printable, so that an error line shows exactly what was typed.
std::string go_quote(std::string_view text);

}  // namespace lumractl::common
