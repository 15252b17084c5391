// The calendar arithmetic of consistency-check schedules, in the service's local time zone.
#pragma once

#include <cstdint>

namespace lumra {

// The epoch of the next scheduled start after now for the mode (a CCScheduleMode value) and the
// base epoch whose local minute, hour, weekday and day of the month set the pattern: the base
// itself while now is before it; 0 for off and continuous; -1 for an unknown mode. The reported
// start lies at minute 0 of its hour.
int64_t cc_next_schedule_epoch(int mode, int64_t base_epoch, int64_t now);

// Whether a scheduled check may start at now: not before the base, and now's local fields
// match the base's as the mode asks (hourly: the minute; daily: also the hour; weekly: also
// the weekday; monthly: the hour, minute and day of the month; continuous: always).
bool cc_schedule_matches(int mode, int64_t base_epoch, int64_t now);

}  // namespace lumra
