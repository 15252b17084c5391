/*
 * Turns command line text into integers and booleans and words the errors for text it refuses.
 * Signed and unsigned parsing share one digit loop, which works on an unsigned magnitude; the
 * signed side strips the sign first and applies its own limits afterwards. Errors travel in the
 * result rather than as exceptions, and a syntax error takes precedence over a range error. Each
 * error text quotes the input through go_quote, sign and prefix included.
 */
#include "pkg/common/goparse.h"

#include <fmt/format.h>

namespace lumractl::common {
namespace {

// Setting bit 0x20 maps 'X' (0x58) to 'x' (0x78). Other characters change too, but none of them
// lands in a..z, so the comparisons here stay exact.
char lower(char c) { return static_cast<char>(c | 0x20); }

std::string syntax_error(std::string_view func, std::string_view text) {
    return fmt::format("strconv.{}: parsing {}: invalid syntax", func, go_quote(text));
}

std::string range_error(std::string_view func, std::string_view text) {
    return fmt::format("strconv.{}: parsing {}: value out of range", func, go_quote(text));
}

// Underscores may only separate digits (or follow a base prefix).
bool underscore_ok(std::string_view s) {
    // saw holds the kind of the last character: '^' for none yet, '0' for a digit or base prefix,
    // '_' for an underscore, '!' for anything else.
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        // The prefix counts as a digit, so "0x_1F" passes while "_1" does not.
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            // The second underscore of "1__0" stops here, because saw is already '_'.
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// Digits only, no sign. On overflow the value is the largest of the width.
ParsedUint parse_digits(std::string_view text, int base, int bits, std::string_view func,
                        std::string_view shown) {
    // text is what gets parsed, shown is what the error quotes; they differ when parse_int has
    // taken off a sign.
    ParsedUint r;
    if (text.empty()) {
        r.error = syntax_error(func, shown);
        return r;
    }
    bool base0 = base == 0;
    std::string_view s = text;
    if (base0) {
        base = 10;
        if (s[0] == '0') {
            // A prefix needs at least one character after it. "0x" therefore falls through to
            // octal, where 'x' is no valid digit, and a lone "0" leaves nothing to read and gives
            // 0.
            if (s.size() >= 3 && lower(s[1]) == 'b') {
                base = 2;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && lower(s[1]) == 'o') {
                base = 8;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && lower(s[1]) == 'x') {
                base = 16;
                s.remove_prefix(2);
            } else {
                base = 8;
                s.remove_prefix(1);
            }
        }
    }
    // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
    const std::uint64_t max_value = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
    bool underscores = false;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c == '_' && base0) {
            underscores = true;
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = lower(c) - 'a' + 10;
        } else {
            r.error = syntax_error(func, shown);
            return r;
        }
        if (d >= base) {
            r.error = syntax_error(func, shown);
            return r;
        }
        if (r.out_of_range) continue;  // keep checking the syntax of the rest
        // Tests n * base + d > max_value without computing the product, which could wrap. For 32
        // bits and base 10, n = 429496729 still takes the digit 5 (4294967295), but with 6 the
        // limit drops to 429496728 and the value is out of range.
        if (n > (max_value - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
            r.out_of_range = true;
            continue;
        }
        n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    // Placement is checked on the whole text, since s has lost its prefix. Clearing out_of_range
    // makes parse_int treat this as a syntax error and not clamp the value.
    if (underscores && !underscore_ok(text)) {
        r.error = syntax_error(func, shown);
        r.out_of_range = false;
        return r;
    }
    if (r.out_of_range) {
        r.value = max_value;
        r.error = range_error(func, shown);
        return r;
    }
    r.value = n;
    return r;
}

}  // namespace

ParsedUint parse_uint(std::string_view text, int base, int bits, std::string_view func) {
    return parse_digits(text, base, bits, func, text);
}

ParsedInt parse_int(std::string_view text, int base, int bits, std::string_view func) {
    ParsedInt r;
    if (text.empty()) {
        r.error = syntax_error(func, text);
        return r;
    }
    std::string_view digits = text;
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // The magnitude is read at 64 bits whatever the target width; the check below narrows it. A
    // lone "-" arrives here as empty digits and fails as a syntax error.
    ParsedUint u = parse_digits(digits, base, 64, func, text);
    // For 32 bits the cutoff is 2147483648: a negative number may reach it, a positive one must
    // stay below. bits has to lie in 1..64 for the shift.
    const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
    if (!u.error.empty() && !u.out_of_range) {
        r.error = u.error;
        return r;
    }
    if (u.out_of_range || (!negative && u.value >= cutoff) || (negative && u.value > cutoff)) {
        r.out_of_range = true;
        r.error = range_error(func, text);
        // The lower limit is built as -(cutoff - 1) - 1 because at 64 bits the cutoff itself does
        // not fit in int64_t.
        r.value = negative ? -static_cast<std::int64_t>(cutoff - 1) - 1
                           : static_cast<std::int64_t>(cutoff - 1);
        return r;
    }
    r.value = negative ? -static_cast<std::int64_t>(u.value) : static_cast<std::int64_t>(u.value);
    return r;
}

// Compares whole spellings, so "tRUE" is refused. A failure leaves *value alone, and a success
// leaves *error alone.
bool parse_bool(std::string_view text, bool* value, std::string* error) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue) {
        if (text == t) {
            *value = true;
            return true;
        }
    }
    for (auto f : kFalse) {
        if (text == f) {
            *value = false;
            return true;
        }
    }
    *error = syntax_error("ParseBool", text);
    return false;
}

std::string go_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                // continue moves on to the next byte of text; only the default case's break
                // reaches the code below the switch.
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        // Keep well-formed multi-byte UTF-8 sequences as they are; escape stray bytes.
        std::size_t len = c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        // The chain above gives 3 for 0xf8 and up as well; those bytes cannot start a sequence.
        if (c >= 0xf8) len = 0;
        // A sequence cut off by the end of the text counts as stray bytes.
        bool valid = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        }
        if (valid) {
            out.append(text.substr(i, len));
            // The loop's own ++i covers the last byte of the sequence.
            i += len - 1;
        } else {
            // Just this one byte is escaped; the next one gets its own chance to start a sequence.
            out += fmt::format("\\x{:02x}", c);
        }
    }
    out += '"';
    return out;
}

}  // namespace lumractl::common
