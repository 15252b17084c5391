/*
 * Turns the JSON text of the catalogue into two maps: one by code with just the newest message,
 * for recording events, and one by type name with every version, for handing the catalogue out.
 * load_event_catalogue picks the text and parse_event_catalogue reads it entry by entry. The
 * helpers report a fault by throwing, and parse_event_catalogue turns the exception into a return
 * code and an error text.
 */
#include "lumraserver/core/event_catalogue.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "data/event_catalogue_text.h"
#include "lumraserver/core/bounded_json.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace lumra {

namespace {

// Entries are read in the order of the text: of two types with one code, the later stays.
using json = nlohmann::ordered_json;

// A message version is a decimal number; "00" and "0" are the same version.
uint64_t parse_version(const std::string& name, const std::string& text) {
    // For an unsigned value from_chars takes neither sign nor blank and reports overflow;
    // comparing ptr with end also refuses trailing text, as in "1x".
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw std::invalid_argument("invalid message version \"" + text + "\" of " + name);
    return value;
}

const json& member(const std::string& name, const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end())
        throw std::invalid_argument(std::string("missing \"") + key + "\" in " + name);
    return *it;
}

void read_entry(const std::string& name, const json& entry, EventCatalogue& catalogue) {
    if (!entry.is_object()) throw std::invalid_argument(name + " is not an object");
    const json& code = member(name, entry, "code");
    // The JSON library stores 1 as unsigned but -1 as signed and 1.0 as floating point;
    // get<uint64_t> would convert those silently, so they are refused here.
    if (!code.is_number_unsigned())
        throw std::invalid_argument("\"code\" of " + name + " is not an unsigned integer");
    EventJsonEntity entity;
    entity.code = code.get<uint64_t>();
    entity.severity = member(name, entry, "severity").get<std::string>();

    const json& messages = member(name, entry, "messages");
    if (!messages.is_object())
        throw std::invalid_argument("\"messages\" of " + name + " is not an object");
    EventType type;
    type.severity = event_severity_from_string(entity.severity);
    bool found = false;
    for (const auto& [version_text, message] : messages.items()) {
        const uint64_t version = parse_version(name, version_text);
        std::string text = message.get<std::string>();
        // Versions compare as numbers, so "10" beats "9" in whatever order they come. With >= the
        // later of two equal versions such as "0" and "00" stays, just as it overwrites the
        // earlier one in entity.messages.
        if (!found || version >= type.message_version) {
            type.message_version = version;
            type.message = text;
            found = true;
        }
        entity.messages[std::to_string(version)] = std::move(text);
    }
    // Two names that share a code leave two entities but a single type.
    catalogue.types[entity.code] = std::move(type);
    catalogue.entities[name] = std::move(entity);
}

}  // namespace

int parse_event_catalogue(std::string_view text, EventCatalogue& out, std::string& error) {
    try {
        const json doc = parse_bounded_json<json>(text, "catalogue entries");
        if (!doc.is_object()) throw std::invalid_argument("the catalogue is not a JSON object");
        // Filled aside and moved to out after the last entry, so that a fault halfway leaves the
        // caller's catalogue untouched.
        EventCatalogue catalogue;
        for (const auto& [name, entry] : doc.items()) read_entry(name, entry, catalogue);
        out = std::move(catalogue);
        return 0;
    } catch (const std::exception& e) {
        error = e.what();
        return -kEIO;
    }
}

int load_event_catalogue(EventCatalogue& out, std::string& error) {
    std::string text;
    // Only a failed read leads to the built-in text; a fault found while parsing the file goes
    // back to the caller.
    if (lumra_os_read_file(kEventCataloguePath, text, false) != 0) {
        log()->info("No L10N file found, using built-in EN-US");
        text = std::string(builtin_event_catalogue());
    }
    return parse_event_catalogue(text, out, error);
}

}  // namespace lumra
