// Identifier arguments in their compact forms: single numbers, ranges a-b, comma lists of
// both, spread over several arguments. Failures are plain errors; the calling command
// decides the status code of its report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/luoutput/status_error.h"

namespace lumractl::common {

// No expansion (all ranges and numbers of one call together) may name more ids than this;
// "0-4294967295", or forty ranges of a thousand, would otherwise build huge lists before any
// bound is checked.
inline constexpr std::uint64_t kMaxRangeEntries = 1024;

// One decimal integer (sign allowed) within min..max.
Error RangedAtoi(const std::string& text, std::uint32_t min, std::uint32_t max,
                 std::uint32_t* value);
// One number or one range a-b within min..max.
Error ExpandRangeId(const std::string& text, std::uint32_t min, std::uint32_t max,
                    std::vector<std::uint32_t>* ids);
// A comma list of numbers and ranges; repeats are kept.
Error ExpandRangeIdList(const std::string& text, std::uint32_t min, std::uint32_t max,
                        std::vector<std::uint32_t>* ids);
// Several comma lists; each id kept once, at its first place.
Error ExpandRangeIdListArgs(const std::vector<std::string>& texts, std::uint32_t min,
                            std::uint32_t max, std::vector<std::uint32_t>* ids);

// One number or range per argument, first-seen order without repeats; the failure text is
// the argument itself.
Error ParseRangedStr2Int32(const std::vector<std::string>& texts, std::vector<std::int32_t>* ids);
Error ParseRangedStr2Uint32(const std::vector<std::string>& texts, std::vector<std::uint32_t>* ids);

// True when text is numbers and ranges joined by commas, nothing else ("0-2,5").
bool is_identifier_list(const std::string& text);

}  // namespace lumractl::common
