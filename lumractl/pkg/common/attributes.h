// Attribute/value pairs checked against a table of expected values, their help text and
// their completion. An expected value is a literal or a numeric range "n...m" that admits
// any identifier list within n..m; "<DG_ID>" and "<PD_ID>" stand for the existing ids.
// Tables are ordered by attribute name, so texts that list them are stable.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/cli/command.h"

namespace lumractl::common {

using AttrTable = std::map<std::string, std::vector<std::string>>;

bool IsValidVal(const std::string& value, const std::string& expected);
// Empty text when args[0] is a known attribute and args[1] a valid value for it.
std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args);
std::string GenerateValidAttrStr(const AttrTable& table);
void ReplaceExistIDs(AttrTable* table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids);

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& options,
                                             const std::string& prefix);
// One value removed per argument equal to it; the last value fills the freed slot.
std::vector<std::string> RemoveExistArgs(std::vector<std::string> values,
                                         const std::vector<std::string>& args);
cli::CompletionAnswer CompleteValidAttr(const AttrTable& table,
                                        const std::vector<std::string>& args,
                                        const std::string& word);

}  // namespace lumractl::common
