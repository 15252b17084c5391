// The instant record identifiers count milliseconds from: 2021-01-01 00:00:00 in the
// machine's local time (daylight saving off), fixed when the program starts.
#pragma once

#include <cstdint>

namespace lumra {

// Seconds since the Unix epoch of the reference instant, computed once by the first call (the
// program's, during static initialisation) in the time zone in force at that moment.
int64_t reference_time();

// The same conversion made now, in the current time zone (the static value above is this
// function's result at start-up).
int64_t compute_reference_time();

}  // namespace lumra
