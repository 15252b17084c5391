/*
 * Fills "${key}" templates, words NUMA node numbers and loads the event catalogue. GetEventL10nMap
 * reads the whole file and passes its text to parse_event_catalog, which turns the JSON object
 * into a map. Failures come back as plain errors, including the exceptions of the JSON library
 * raised while an entry is read.
 */
#include "internal/luutils/text.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/winsys/winsys.h"

namespace lumractl::luutils {

std::string ParseAndReplace(const std::string& text,
                            const std::map<std::string, std::string>& values) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t open = text.find("${", pos);
        if (open == std::string::npos) break;
        std::size_t close = text.find('}', open + 2);
        std::size_t newline = text.find('\n', open + 2);
        if (close == std::string::npos || (newline != std::string::npos && newline < close)) {
            // No key on this line: keep "${" and look further on.
            out.append(text, pos, open + 2 - pos);
            pos = open + 2;
            continue;
        }
        out.append(text, pos, open - pos);
        std::string key = text.substr(open + 2, close - open - 2);
        auto it = values.find(key);
        if (it != values.end()) {
            out += it->second;
        } else {
            // An unknown key stays in the text as written, braces included.
            out.append(text, open, close + 1 - open);
        }
        // Continues behind the placeholder in the source text, so a "${" inside an inserted value
        // is not expanded in turn.
        pos = close + 1;
    }
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    return out;
}

std::string NumaNodeStr(std::int64_t node) { return node < 0 ? "N/A" : std::to_string(node); }

Error parse_event_catalog(const std::string& text, std::map<std::string, LumraEvent>* events) {
    // With exceptions switched off, a syntax error yields a discarded value, which the next line
    // tests.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error::plain("invalid event catalogue");
    // Built apart and moved out at the end, so a bad entry leaves the caller's map unchanged.
    std::map<std::string, LumraEvent> out;
    for (const auto& [name, entry] : doc.items()) {
        if (!entry.is_object()) return Error::plain("invalid event catalogue entry: " + name);
        LumraEvent e;
        // A missing code or severity takes its default, but one of the wrong type throws, such as
        // a code given as text.
        try {
            e.code = entry.value("code", std::int64_t{0});
            e.severity = entry.value("severity", std::string());
            if (entry.contains("messages")) {
                for (const auto& [version, message] : entry.at("messages").items()) {
                    e.messages[version] = message.get<std::string>();
                }
            }
        } catch (const nlohmann::json::exception& ex) {
            return Error::plain("invalid event catalogue entry " + name + ": " + ex.what());
        }
        // Entries without a code land under "0". When two share a code, the one visited later
        // replaces the earlier.
        out[std::to_string(e.code)] = std::move(e);
    }
    *events = std::move(out);
    return {};
}

Error GetEventL10nMap(std::map<std::string, LumraEvent>* events) {
    std::ifstream in(winsys::native_path(kEventCatalogPath), std::ios::binary);
    if (!in) return Error::plain(std::string("open ") + kEventCatalogPath + ": cannot open file");
    std::ostringstream text;
    text << in.rdbuf();
    return parse_event_catalog(text.str(), events);
}

}  // namespace lumractl::luutils
