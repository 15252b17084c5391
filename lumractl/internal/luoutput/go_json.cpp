#include "internal/luoutput/go_json.h"

namespace lumractl::luoutput {

std::string json_text(const Json& value) {
    std::string raw = value.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    // These characters can only stand inside strings, so replacing them in the whole text
    // escapes exactly the string contents.
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                   (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
            out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace lumractl::luoutput
