/*
 * Scans the message with a moving position and builds the result in a separate string, so the
 * input is never changed.
 */
#include "lumraserver/core/event_template.h"

namespace lumra {

std::string expand_event_template(const std::string& message,
                                  const std::map<std::string, std::string>& keys) {
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t open = message.find("${", pos);
        if (open == std::string::npos) break;
        const size_t close = message.find('}', open + 2);
        if (close == std::string::npos) break;
        if (close == open + 2) {  // "${}" names no key
            out.append(message, pos, close + 1 - pos);
            pos = close + 1;
            continue;
        }
        out.append(message, pos, open - pos);
        // In "a ${b} c", open is 2 and close is 5, so the key is the one character at 4 and the
        // scan resumes at 6.
        auto it = keys.find(message.substr(open + 2, close - open - 2));
        out += it == keys.end() ? "???" : it->second;
        pos = close + 1;
    }
    // An unclosed "${" ends the loop too, so it is copied here as plain text.
    out.append(message, pos, std::string::npos);
    return out;
}

}  // namespace lumra
