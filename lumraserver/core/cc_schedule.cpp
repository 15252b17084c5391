#include "lumraserver/core/cc_schedule.h"

#include <ctime>

#include "lumraapi_public.pb.h"

namespace lumra {

namespace {

std::tm local_fields(int64_t epoch) {
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm fields{};
#ifdef _WIN32
    localtime_s(&fields, &t);
#else
    localtime_r(&t, &fields);
#endif
    return fields;
}

// Local fields to an epoch; overflowing fields move into the next hour, day or month. The
// daylight-saving flag is left for the conversion to find, so a start across a change of the
// clocks keeps its wall-clock hour.
int64_t to_epoch(std::tm& fields) {
    fields.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&fields));
}

int64_t next_monthly(std::tm now, const std::tm& base) {
    if (now.tm_mday > base.tm_mday || (now.tm_mday == base.tm_mday && now.tm_hour >= base.tm_hour))
        now.tm_mon += 1;
    now.tm_mday = base.tm_mday;
    now.tm_hour = base.tm_hour;
    const int target_month = now.tm_year * 12 + now.tm_mon;  // may lie past December

    std::tm normalised = now;
    const int64_t epoch = to_epoch(normalised);
    if (normalised.tm_year * 12 + normalised.tm_mon <= target_month) return epoch;
    // The target month lacks the base's day (the 31st in April): the month after it.
    now.tm_mon += 1;
    return to_epoch(now);
}

}  // namespace

int64_t cc_next_schedule_epoch(int mode, int64_t base_epoch, int64_t now) {
    if (mode == luapi::CCS_OFF || mode == luapi::CCS_CONTINUOUSLY) return 0;
    // A base still ahead is the next start whatever the mode; only then does an unknown mode
    // have no next start.
    if (now < base_epoch) return base_epoch;
    if (mode < luapi::CCS_OFF || mode > luapi::CCS_MONTHLY) return -1;

    std::tm next = local_fields(now);
    const std::tm base = local_fields(base_epoch);
    next.tm_sec = 0;
    next.tm_min = 0;
    switch (mode) {
        case luapi::CCS_HOURLY:
            next.tm_hour += 1;
            break;
        case luapi::CCS_DAILY:
            if (next.tm_hour >= base.tm_hour) next.tm_mday += 1;
            next.tm_hour = base.tm_hour;
            break;
        case luapi::CCS_WEEKLY: {
            const int d = next.tm_wday - base.tm_wday;
            if (d > 0) {
                next.tm_mday += 7 - d;
            } else if (d < 0) {
                next.tm_mday += -d;
            } else if (next.tm_hour >= base.tm_hour) {
                next.tm_mday += 7;
            }
            next.tm_hour = base.tm_hour;
            break;
        }
        default:
            return next_monthly(next, base);
    }
    return to_epoch(next);
}

bool cc_schedule_matches(int mode, int64_t base_epoch, int64_t now) {
    if (now < base_epoch) return false;
    if (mode == luapi::CCS_CONTINUOUSLY) return true;
    const std::tm n = local_fields(now);
    const std::tm b = local_fields(base_epoch);
    switch (mode) {
        case luapi::CCS_HOURLY:
            return n.tm_min == b.tm_min;
        case luapi::CCS_DAILY:
            return n.tm_min == b.tm_min && n.tm_hour == b.tm_hour;
        case luapi::CCS_WEEKLY:
            return n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_wday == b.tm_wday;
        case luapi::CCS_MONTHLY:
            return n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_mday == b.tm_mday;
        default:
            return false;
    }
}

}  // namespace lumra
