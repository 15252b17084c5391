// Error entries in the Windows event log, for failures that happen before or outside the
// service's own log (the service control manager is the only one watching then).
#pragma once

#include "lumraserver/platform/win_api.h"

namespace lumra {

inline constexpr DWORD kServiceErrorEventId = 0xC0020001;

// One error entry from the source "LumraServer" with the texts "LumraServer" and
// "<api_name> failed with <error>". The error is the code captured where the call failed:
// logging in between may change the thread's last error.
void report_service_error_event(const WCHAR* api_name, DWORD error);

}  // namespace lumra
