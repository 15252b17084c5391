/*
 * Validates attribute/value pairs against a table, and builds the help text and shell completions
 * from the same table. CheckValidAttr finds the attribute and tries IsValidVal on each expected
 * value until one accepts. ReplaceExistIDs has to run before validation if real ids are to be
 * accepted, because an unreplaced placeholder is compared as a plain literal. Completion looks up
 * names first and then the values of the chosen name.
 */
#include "pkg/common/attributes.h"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "pkg/common/args.h"
#include "pkg/common/ranges.h"

namespace lumractl::common {
namespace {

std::vector<std::string> names_of(const AttrTable& table) {
    std::vector<std::string> names;
    for (const auto& [name, values] : table) names.push_back(name);
    return names;
}

// The last value moves into the placeholder's slot and the ids go to the end, so the order
// changes: {"<DG_ID>", "global", "none"} with ids 0 and 1 becomes {"none", "global", "0", "1"}.
// Only the first occurrence is replaced, and with no ids the placeholder just disappears.
void replace_placeholder(std::vector<std::string>* values, const std::string& placeholder,
                         const std::vector<std::string>& ids) {
    auto it = std::find(values->begin(), values->end(), placeholder);
    if (it == values->end()) return;
    *it = values->back();
    values->pop_back();
    values->insert(values->end(), ids.begin(), ids.end());
}

}  // namespace

bool IsValidVal(const std::string& value, const std::string& expected) {
    static const std::regex numeric(R"(^(\d+)\.\.\.(\d+)$)");
    std::smatch m;
    if (std::regex_match(expected, m, numeric)) {
        // The form is checked before the range, so a value with a trailing blank such as "0-3 " is
        // refused here.
        if (!is_identifier_list(value)) return false;
        std::uint64_t lo = std::stoull(m[1]);
        std::uint64_t hi = std::stoull(m[2]);
        // Bounds above 32 bits are refused before the casts, which would otherwise wrap:
        // 4294967296 would turn into 0.
        if (lo > UINT32_MAX || hi > UINT32_MAX) return false;
        std::vector<std::uint32_t> ids;
        // An Error is true when it holds a failure, hence the negation. The expanded ids are not
        // used; only whether the expansion succeeds matters.
        return !ExpandRangeIdList(value, static_cast<std::uint32_t>(lo),
                                  static_cast<std::uint32_t>(hi), &ids);
    }
    return value == expected;
}

std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args) {
    // Without arguments the lookup uses an empty name, so the caller gets the unknown-attribute
    // text rather than an out-of-range access.
    const std::string attr = args.empty() ? std::string() : args[0];
    auto it = table.find(attr);
    if (it == table.end()) {
        return fmt::format("Unknown attribute: {} (Expects: {})", attr,
                           bracket_list(names_of(table)));
    }
    if (args.size() >= 2) {
        for (const auto& expected : it->second) {
            if (IsValidVal(args[1], expected)) return {};
        }
    }
    // A missing value is shown as empty text, which leaves two blanks before "(Expects".
    return fmt::format("Invalid {} value: {} (Expects: {})", attr, args.size() >= 2 ? args[1] : "",
                       bracket_list(it->second));
}

std::string GenerateValidAttrStr(const AttrTable& table) {
    std::string out = "\n<Attribute> <Value>:";
    for (const auto& [attr, values] : table) {
        out += "\n";
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i == 0) {
                out += "  " + attr + ": " + values[i] + "\n";
            } else {
                // Further values line up under the first one: two blanks of indent plus ": " make
                // 4 beyond the name, so "hotspare" gives 12 blanks.
                out += std::string(attr.size() + 4, ' ') + values[i] + "\n";
            }
        }
    }
    return out;
}

void ReplaceExistIDs(AttrTable* table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids) {
    for (auto& [attr, values] : *table) {
        replace_placeholder(&values, "<DG_ID>", dg_ids);
        replace_placeholder(&values, "<PD_ID>", pd_ids);
    }
}

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& options,
                                             const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& o : options) {
        // An empty prefix matches every option, and the order of the options is kept.
        if (o.compare(0, prefix.size(), prefix) == 0) out.push_back(o);
    }
    return out;
}

std::vector<std::string> RemoveExistArgs(std::vector<std::string> values,
                                         const std::vector<std::string>& args) {
    // The search starts afresh for each argument on the already reordered list, so repeating an
    // argument removes a second equal value. The list is a copy, and the caller's own stays
    // unchanged.
    for (const auto& arg : args) {
        auto it = std::find(values.begin(), values.end(), arg);
        if (it == values.end()) continue;
        *it = values.back();
        values.pop_back();
    }
    return values;
}

cli::CompletionAnswer CompleteValidAttr(const AttrTable& table,
                                        const std::vector<std::string>& args,
                                        const std::string& word) {
    cli::CompletionAnswer answer;
    answer.directive = cli::kDirectiveNoFileComp;
    if (args.empty()) {
        answer.candidates = GetAllMatchedPrefix(names_of(table), word);
        return answer;
    }
    if (args.size() == 1) {
        auto it = table.find(args[0]);
        // An unknown attribute has nothing to offer, but the answer still carries the directive
        // against file completion.
        if (it == table.end()) return answer;
        if (word.empty()) {
            answer.candidates = it->second;
        } else {
            answer.candidates = GetAllMatchedPrefix(it->second, word);
            // This replaces the directive set at the top instead of adding to it, so a partly
            // typed value carries only the no-space directive.
            answer.directive = cli::kDirectiveNoSpace;
        }
    }
    return answer;
}

}  // namespace lumractl::common
