/*
 * Formats epoch seconds as local time, moves a time back by one calendar year and parses a UTC
 * date and time. The last two go through a pair of inverse conversions between dates and day
 * counts, which need neither the C library nor the time zone. They work in whole days, and the
 * seconds within the day are added afterwards.
 */
#include "internal/luutils/time_text.h"

#include <cctype>
#include <ctime>

namespace lumractl::luutils {

std::string local_time_text(std::int64_t epoch) {
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[96];
    std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %z %Z", &tm);
    return std::string(buf, n);
}

// Zero stands for no time, so it is not shown as 1970.
std::string local_time_or_empty(std::int64_t epoch) {
    return epoch == 0 ? std::string() : local_time_text(epoch);
}

namespace {

// Does not check the length: pos + n must lie within text. Signs and blanks are refused.
bool digits(const std::string& text, std::size_t pos, std::size_t n, int* value) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t days_from_civil(int y, int m, int d) {
    // Years are counted from March, which puts the leap day at the end. 1970-01-01 becomes year
    // 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// y-m-d of a day count from 1970-01-01.
void civil_from_days(std::int64_t z, int* y, int* m, int* d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so 10 and 11 are January and February and belong to the next
    // civil year.
    const std::int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

}  // namespace

std::int64_t minus_one_calendar_year(std::int64_t epoch) {
    // Rounds down for times before 1970 too, which keeps seconds within 0 to 86399: -1 gives day
    // -1 and second 86399.
    std::int64_t days = epoch >= 0 ? epoch / 86400 : (epoch - 86399) / 86400;
    std::int64_t seconds = epoch - days * 86400;
    int y, m, d;
    civil_from_days(days, &y, &m, &d);
    // Steps the year, not 365 days: 2024-03-01 goes to 2023-03-01, which is 366 days earlier.
    y -= 1;
    // 29 February of a year without one rolls over to 1 March, as the calendar does.
    if (m == 2 && d == 29 && !leap(y)) {
        m = 3;
        d = 1;
    }
    return days_from_civil(y, m, d) * 86400 + seconds;
}

bool parse_utc_datetime(const std::string& text, std::int64_t* epoch) {
    // yyyy-MM-dd hh:mm:ss
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':')
        return false;
    int y, mo, d, h, mi, s;
    if (!digits(text, 0, 4, &y) || !digits(text, 5, 2, &mo) || !digits(text, 8, 2, &d) ||
        !digits(text, 11, 2, &h) || !digits(text, 14, 2, &mi) || !digits(text, 17, 2, &s))
        return false;
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1) return false;
    // The month is checked first because it indexes the table; the leap day is added for February
    // alone.
    int last = month_days[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
    if (d > last || h > 23 || mi > 59 || s > 59) return false;
    *epoch = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

}  // namespace lumractl::luutils
