// The event catalogue: every kind of event the service records, with its code, severity and
// message templates. Built into the program and replaced by the localisation file of the
// install folder when that file can be read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "lumraapi_public.pb.h"

namespace lumra {

// The catalogue file, at this fixed path whatever the program-files folder is.
inline constexpr const char* kEventCataloguePath = "C:/Program Files/Vantorix/l10n/en-us.json";

// What recording an event needs of its type: the newest message of the catalogue.
struct EventType {
    int32_t severity = 0;  // EventSeverity value
    uint64_t message_version = 0;
    std::string message;  // template of message_version
};

// A catalogue entry as the EventJson call returns it.
struct EventJsonEntity {
    uint64_t code = 0;
    std::string severity;                         // as written in the catalogue
    std::map<std::string, std::string> messages;  // decimal version -> template
};

struct EventCatalogue {
    std::map<std::string, EventJsonEntity> entities;  // by type name
    std::map<uint64_t, EventType> types;              // by code
};

// Reads a catalogue text. Any fault (syntax, a member of the wrong type, a missing code,
// severity or template) makes the whole text unusable: returns -5 with the reader's message in
// error, and leaves out unchanged.
int parse_event_catalogue(std::string_view text, EventCatalogue& out, std::string& error);

// The catalogue file when it can be read, else the built-in catalogue; then parsed as above.
// A file that exists but is no valid catalogue is an error, not a reason to fall back.
int load_event_catalogue(EventCatalogue& out, std::string& error);

// The code of the event recorded when a group or a drive enters the state; -1 for none.
int32_t dg_state_event_code(luapi::DriveGroupState state);
int32_t pd_state_event_code(luapi::PhysicalDriveState state);

}  // namespace lumra
