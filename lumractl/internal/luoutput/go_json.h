// JSON text of results as peers of this tool parse them: members in the record's order, four
// blanks per level, and "<", ">", "&" (and the two line separators U+2028/U+2029) written as
// \u escapes so the text is safe to embed in HTML or log viewers.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lumractl::luoutput {

using Json = nlohmann::ordered_json;

std::string json_text(const Json& value);

}  // namespace lumractl::luoutput
