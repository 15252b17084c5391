/*
 * Expands numbers and ranges into lists of ids, with a limit on how many one call may produce. The
 * Expand functions check against a caller's min and max and explain what failed; the ParseRanged
 * functions know only the limits of their type and return the offending argument as the error.
 * Each public list function builds its result in a local vector and hands it over at the end, so a
 * failure leaves the caller's list unchanged. The size limit is tested before a range is expanded.
 */
#include "pkg/common/ranges.h"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "pkg/common/goparse.h"

namespace lumractl::common {
namespace {

// Both ends are captured as bare digits. A signed number does not match, so "-3" is read as a
// single number.
const std::regex& whole_range() {
    static const std::regex re(R"(^(\d+)-(\d+)$)");
    return re;
}

// A run of digits as a whole number, or UINT64_MAX when it does not fit.
std::uint64_t digits_value(const std::string& digits) {
    // The text is digits already, so the failure expected here is overflow. UINT64_MAX lies above
    // any 32-bit maximum, so callers refuse or clamp it.
    ParsedUint p = parse_uint(digits, 10, 64);
    return p.error.empty() ? p.value : UINT64_MAX;
}

// Searches the whole list for each id, which stays affordable because callers cap it at
// kMaxRangeEntries.
template <typename T>
void append_unique(std::vector<T>* ids, T id) {
    if (std::find(ids->begin(), ids->end(), id) == ids->end()) ids->push_back(id);
}

template <typename T>
void append_range_unique(std::vector<T>* ids, T first, T last) {
    if (last < first) return;
    for (T id = first;; ++id) {
        append_unique(ids, id);
        if (id == last) break;  // the end may be the largest value of T
    }
}

}  // namespace

// Checks the shape only: "5-3" and numbers too big for any id pass, while "" and "1,,2" do not.
bool is_identifier_list(const std::string& text) {
    static const std::regex re(R"(^\d+(-\d+)?(,\d+(-\d+)?)*$)");
    return std::regex_match(text, re);
}

Error RangedAtoi(const std::string& text, std::uint32_t min, std::uint32_t max,
                 std::uint32_t* value) {
    // Reading 64 signed bits lets "-1" and "4294967296" parse, so they are reported as out of
    // range and not as bad syntax.
    ParsedInt p = parse_int(text, 10, 64, "Atoi");
    if (!p.error.empty()) return Error::plain(p.error);
    if (p.value < static_cast<std::int64_t>(min) || p.value > static_cast<std::int64_t>(max)) {
        return Error::plain(
            fmt::format("Out of range: Min={}, Max={}, Input={}", min, max, p.value));
    }
    *value = static_cast<std::uint32_t>(p.value);
    return {};
}

namespace {

// Expands one number or range onto *ids; the expansion as a whole (everything already in
// *ids from the same call) may not pass kMaxRangeEntries.
Error expand_one(const std::string& text, std::uint32_t min, std::uint32_t max,
                 std::vector<std::uint32_t>* ids) {
    std::smatch m;
    if (std::regex_match(text, m, whole_range())) {
        std::uint64_t first = digits_value(m[1]);
        std::uint64_t last = digits_value(m[2]);
        // With last >= first established, testing first against min and last against max covers
        // every id between.
        if (last < first || first < min || last > max) {
            return Error::plain(
                fmt::format("Invalid ID range: Min={}, Max={}, Input={}", min, max, text));
        }
        // last - first is one less than the number of ids, hence >=. With 1000 ids present 24
        // places are left: 2000-2023 (difference 23) fits, 2000-2024 does not. The size never
        // passes the limit, so the subtraction cannot wrap.
        if (last - first >= kMaxRangeEntries - ids->size()) {
            return Error::plain(fmt::format("Too many IDs in range: Max entries={}, Input={}",
                                            kMaxRangeEntries, text));
        }
        // The 64-bit counter can step past UINT32_MAX, so a range ending there still terminates.
        for (std::uint64_t id = first; id <= last; ++id)
            ids->push_back(static_cast<std::uint32_t>(id));
        return {};
    }
    std::uint32_t value = 0;
    if (Error err = RangedAtoi(text, min, max, &value)) return err;
    if (ids->size() >= kMaxRangeEntries) {
        return Error::plain(
            fmt::format("Too many IDs in range: Max entries={}, Input={}", kMaxRangeEntries, text));
    }
    ids->push_back(value);
    return {};
}

Error expand_list(const std::string& text, std::uint32_t min, std::uint32_t max,
                  std::vector<std::uint32_t>* ids) {
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        std::string piece =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Empty pieces are passed on too, so "1,,2", a trailing comma or an empty text fails as an
        // Atoi syntax error. Pieces expanded before the failure stay in *ids, which is why callers
        // pass a scratch vector.
        if (Error err = expand_one(piece, min, max, ids)) return err;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return {};
}

}  // namespace

Error ExpandRangeId(const std::string& text, std::uint32_t min, std::uint32_t max,
                    std::vector<std::uint32_t>* ids) {
    // Starting from an empty vector makes the limit count this call alone, not what the caller
    // already holds.
    std::vector<std::uint32_t> out;
    if (Error err = expand_one(text, min, max, &out)) return err;
    ids->insert(ids->end(), out.begin(), out.end());
    return {};
}

Error ExpandRangeIdList(const std::string& text, std::uint32_t min, std::uint32_t max,
                        std::vector<std::uint32_t>* ids) {
    std::vector<std::uint32_t> out;
    if (Error err = expand_list(text, min, max, &out)) return err;
    ids->insert(ids->end(), out.begin(), out.end());
    return {};
}

Error ExpandRangeIdListArgs(const std::vector<std::string>& texts, std::uint32_t min,
                            std::uint32_t max, std::vector<std::uint32_t>* ids) {
    // One vector for all arguments makes the limit cover them together. Repeats count towards it,
    // since they are removed only afterwards.
    std::vector<std::uint32_t> all;
    for (const auto& t : texts) {
        if (Error err = expand_list(t, min, max, &all)) return err;
    }
    std::vector<std::uint32_t> unique;
    // Unlike the two functions above, this one replaces the caller's list and does not append to
    // it.
    for (std::uint32_t id : all) append_unique(&unique, id);
    *ids = std::move(unique);
    return {};
}

Error ParseRangedStr2Int32(const std::vector<std::string>& texts, std::vector<std::int32_t>* ids) {
    static const std::regex digit(R"(\d)");
    std::vector<std::int32_t> out;
    for (const auto& t : texts) {
        std::smatch m;
        if (std::regex_match(t, m, whole_range())) {
            // Ends too large for the type are clamped, so "2147483646-99999999999" gives
            // 2147483646 and 2147483647.
            auto read = [](const std::string& d) {
                return static_cast<std::int32_t>(
                    std::min<std::uint64_t>(digits_value(d), INT32_MAX));
            };
            std::int32_t first = read(m[1]);
            std::int32_t last = read(m[2]);
            // A reversed range is no error here; it skips this check and adds nothing.
            if (last >= first &&
                static_cast<std::uint64_t>(last - first) >= kMaxRangeEntries - out.size()) {
                return Error::plain(t);
            }
            append_range_unique(&out, first, last);
            continue;
        }
        ParsedInt p = parse_int(t, 10, 32);
        if (!std::regex_search(t, digit) || !p.error.empty()) return Error::plain(t);
        // A full list refuses even a number it already contains.
        if (out.size() >= kMaxRangeEntries) return Error::plain(t);
        append_unique(&out, static_cast<std::int32_t>(p.value));
    }
    *ids = std::move(out);
    return {};
}

Error ParseRangedStr2Uint32(const std::vector<std::string>& texts,
                            std::vector<std::uint32_t>* ids) {
    static const std::regex range_inside(R"(\d+-\d+)");
    static const std::regex digit_run(R"(\d+)");
    std::vector<std::uint32_t> out;
    for (const auto& t : texts) {
        // A search, not a full match: "x1-2" is taken as the range 1-2, which the signed version
        // refuses.
        if (std::regex_search(t, range_inside)) {
            std::vector<std::uint32_t> ends;
            for (auto it = std::sregex_iterator(t.begin(), t.end(), digit_run);
                 it != std::sregex_iterator(); ++it) {
                ends.push_back(static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(digits_value(it->str()), UINT32_MAX)));
            }
            // Every run of digits was collected, so "1-2-3" yields three ends and is refused.
            if (ends.size() != 2) return Error::plain(t);
            // The order is tested first because the unsigned difference of a reversed range would
            // wrap to a huge count.
            if (ends[1] >= ends[0] && ends[1] - ends[0] >= kMaxRangeEntries - out.size()) {
                return Error::plain(t);
            }
            append_range_unique(&out, ends[0], ends[1]);
            continue;
        }
        ParsedUint p = parse_uint(t, 10, 32);
        if (!p.error.empty() || out.size() >= kMaxRangeEntries) return Error::plain(t);
        append_unique(&out, static_cast<std::uint32_t>(p.value));
    }
    *ids = std::move(out);
    return {};
}

}  // namespace lumractl::common
