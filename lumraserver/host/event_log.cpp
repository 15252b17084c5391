#include "lumraserver/host/event_log.h"

#include <string>

namespace lumra {

namespace {
// The entry text keeps to the buffer size the event viewer entry was always written with.
constexpr size_t kEventTextUnits = 80;
}  // namespace

void report_service_error_event(const WCHAR* api_name, DWORD error) {
    HANDLE source = RegisterEventSourceW(nullptr, LW("LumraServer"));
    if (source == nullptr) return;

    std::basic_string<WCHAR> text = api_name ? api_name : LW("");
    text += LW(" failed with ");
    for (char c : std::to_string(static_cast<int>(error))) text.push_back(static_cast<WCHAR>(c));
    if (text.size() > kEventTextUnits - 1) text.resize(kEventTextUnits - 1);

    const WCHAR* strings[2] = {LW("LumraServer"), text.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, kServiceErrorEventId, nullptr, 2, 0, strings,
                 nullptr);
    DeregisterEventSource(source);
}

}  // namespace lumra
