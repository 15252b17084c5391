// Times as the client shows and reads them: local time with the zone for output, UTC
// "yyyy-MM-dd hh:mm:ss" on the command line.
#pragma once

#include <cstdint>
#include <string>

namespace lumractl::luutils {

// "2024-03-05 14:07:09 +0800 CST" in the local zone.
std::string local_time_text(std::int64_t epoch);
// The same, empty for 0.
std::string local_time_or_empty(std::int64_t epoch);

// The same UTC time of day one calendar year earlier (29 February gives 1 March).
std::int64_t minus_one_calendar_year(std::int64_t epoch);

// "2023-11-01 00:00:00" read as UTC; false unless the whole text has exactly that layout
// and names a real date and time.
bool parse_utc_datetime(const std::string& text, std::int64_t* epoch);

}  // namespace lumractl::luutils
