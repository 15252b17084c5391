/*
 * Runs cc_next_schedule_epoch and cc_schedule_matches over tables of rows, each giving a mode, a
 * moment and the expected answer. The functions under test work in local time while the rows are
 * written in UTC, so the fixture fixes the process's time zone before each test and clears it
 * afterwards. Under UTC0 the two agree and a row can be read directly. The daylight-saving test
 * switches the zone before it checks anything, and there one local hour maps to two UTC hours. A
 * failing row prints its name and the remaining rows still run.
 */
#include "lumraserver/core/cc_schedule.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "lumraapi_public.pb.h"

namespace lumra {
namespace {

// Every case names its times in UTC; the zone under test is set for the process.
int64_t utc(int year, int month, int day, int hour, int minute = 0) {
    // timegm reads the fields as UTC whatever TZ holds, so expected values do not depend on the
    // zone under test. Years count from 1900 and months from 0: 3 January 2024 is stored as 124,
    // 0, 3.
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return static_cast<int64_t>(timegm(&fields));
}

class CcScheduleTest : public ::testing::Test {
  protected:
    // The last argument of setenv replaces a TZ that is already set. tzset is needed because
    // localtime_r, unlike localtime, is not required to reread TZ by itself.
    static void use_zone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    void SetUp() override { use_zone("UTC0"); }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

// The three times are epochs; next also takes the function's special answers, 0 for no schedule
// and -1 for an unknown mode.
struct NextCase {
    const char* name;
    int mode;
    int64_t base;
    int64_t now;
    int64_t next;
};

void check_next(const NextCase& c) {
    EXPECT_EQ(cc_next_schedule_epoch(c.mode, c.base, c.now), c.next) << c.name;
}

TEST_F(CcScheduleTest, NextStartByMode) {
    const int64_t daily2 = utc(2024, 1, 1, 2);
    const int64_t wednesday3 = utc(2024, 1, 3, 3);  // 3 January 2024 is a Wednesday
    // From 31 January 10:00 the target is February; its day 31 normalises to 2 March, past the
    // target month, so the answer becomes 31 March.
    const int64_t day31 = utc(2024, 1, 31, 2);
    // In 2023 day 29 of February normalises to 1 March, which moves the start to 29 March; in 2024
    // the day exists and is kept.
    const int64_t day29 = utc(2020, 2, 29, 2);
    // The weekly rows cover each sign of the weekday difference. Friday is 5 - 3 = 2, so 7 - 2 = 5
    // days are added, 8 to 13 March; Monday is 1 - 3 = -2, so 2 days are added, 4 to 6 March.
    const NextCase cases[] = {
        {"off", luapi::CCS_OFF, daily2, utc(2024, 5, 1, 0), 0},
        {"continuous", luapi::CCS_CONTINUOUSLY, daily2, utc(2024, 5, 1, 0), 0},
        {"unknown mode", 9, daily2, utc(2024, 5, 1, 0), -1},
        {"unknown mode before its base", 9, daily2, daily2 - 1, daily2},
        {"negative mode before its base", -3, daily2, daily2 - 60, daily2},
        {"base still ahead", luapi::CCS_DAILY, daily2, daily2 - 1, daily2},
        {"hourly", luapi::CCS_HOURLY, daily2, utc(2024, 5, 1, 10, 45), utc(2024, 5, 1, 11)},
        {"hourly over midnight and month end", luapi::CCS_HOURLY, daily2, utc(2024, 4, 30, 23, 30),
         utc(2024, 5, 1, 0)},
        {"daily before the hour", luapi::CCS_DAILY, daily2, utc(2024, 3, 10, 1, 30),
         utc(2024, 3, 10, 2)},
        {"daily at the hour", luapi::CCS_DAILY, daily2, utc(2024, 3, 10, 2), utc(2024, 3, 11, 2)},
        {"daily on new year's eve", luapi::CCS_DAILY, daily2, utc(2024, 12, 31, 5),
         utc(2025, 1, 1, 2)},
        {"daily on 28 February of a leap year", luapi::CCS_DAILY, daily2, utc(2024, 2, 28, 5),
         utc(2024, 2, 29, 2)},
        {"weekly from Monday", luapi::CCS_WEEKLY, wednesday3, utc(2024, 3, 4, 10),
         utc(2024, 3, 6, 3)},
        {"weekly from Friday", luapi::CCS_WEEKLY, wednesday3, utc(2024, 3, 8, 10),
         utc(2024, 3, 13, 3)},
        {"weekly on Wednesday before the hour", luapi::CCS_WEEKLY, wednesday3, utc(2024, 3, 6, 1),
         utc(2024, 3, 6, 3)},
        {"weekly on Wednesday after the hour", luapi::CCS_WEEKLY, wednesday3, utc(2024, 3, 6, 5),
         utc(2024, 3, 13, 3)},
        {"weekly across a month end", luapi::CCS_WEEKLY, wednesday3, utc(2024, 1, 29, 0),
         utc(2024, 1, 31, 3)},
        {"monthly skips a month without the day", luapi::CCS_MONTHLY, day31, utc(2024, 4, 15, 0),
         utc(2024, 5, 31, 2)},
        {"monthly on the day after the hour", luapi::CCS_MONTHLY, day31, utc(2024, 1, 31, 10),
         utc(2024, 3, 31, 2)},
        {"monthly over the year end", luapi::CCS_MONTHLY, day31, utc(2024, 12, 31, 10),
         utc(2025, 1, 31, 2)},
        {"monthly on the 29th in a leap year", luapi::CCS_MONTHLY, day29, utc(2024, 2, 10, 0),
         utc(2024, 2, 29, 2)},
        {"monthly on the 29th in a common year", luapi::CCS_MONTHLY, day29, utc(2023, 2, 10, 0),
         utc(2023, 3, 29, 2)},
        // The reported start lies at minute 0 even when the base has minutes.
        {"daily with a base at minute 30", luapi::CCS_DAILY, utc(2024, 1, 1, 2, 30),
         utc(2024, 3, 10, 1), utc(2024, 3, 10, 2)},
    };
    for (const NextCase& c : cases) check_next(c);
}

TEST_F(CcScheduleTest, NextStartKeepsTheWallClockHourAcrossDaylightSavingChanges) {
    // New York rules without the zone database: EST (UTC-5) and EDT (UTC-4), switching on the
    // second Sunday of March (10 March 2024) and the first Sunday of November (3 November).
    use_zone("EST5EDT,M3.2.0,M11.1.0");
    // 04:00 local is 09:00 UTC in winter and 08:00 UTC in summer, so the expected hour changes
    // with the date. Adding a fixed 24 hours to the previous start would miss by an hour.
    const int64_t base4 = utc(2024, 1, 1, 9);  // 04:00 EST, a Monday
    const NextCase cases[] = {
        {"daily into summer time", luapi::CCS_DAILY, base4, utc(2024, 3, 9, 17),
         utc(2024, 3, 10, 8)},
        {"daily into winter time", luapi::CCS_DAILY, base4, utc(2024, 11, 2, 16),
         utc(2024, 11, 3, 9)},
        {"weekly into summer time", luapi::CCS_WEEKLY, base4, utc(2024, 3, 6, 17),
         utc(2024, 3, 11, 8)},
        {"monthly into summer time", luapi::CCS_MONTHLY, base4, utc(2024, 3, 5, 12),
         utc(2024, 4, 1, 8)},
        {"hourly over the lost hour", luapi::CCS_HOURLY, base4, utc(2024, 3, 10, 6, 30),
         utc(2024, 3, 10, 7)},
    };
    for (const NextCase& c : cases) check_next(c);
}

TEST_F(CcScheduleTest, StartMatchesTheBasePatternForAWholeMinute) {
    // One base serves every mode: it has a minute other than 0, a known weekday and a day that
    // April lacks.
    const int64_t base = utc(2024, 1, 31, 2, 15);  // a Wednesday
    struct Case {
        const char* name;
        int mode;
        int64_t now;
        bool matches;
    };
    // Seconds are not compared, so 59 seconds into minute 15 still matches. The off and unknown
    // rows use the base itself, which passes the check against the base and leaves the mode alone
    // to refuse.
    const Case cases[] = {
        {"before the base", luapi::CCS_CONTINUOUSLY, base - 1, false},
        {"continuous", luapi::CCS_CONTINUOUSLY, base + 12345, true},
        {"off", luapi::CCS_OFF, base, false},
        {"unknown", 7, base, false},
        {"hourly at the minute", luapi::CCS_HOURLY, utc(2024, 2, 1, 7, 15) + 59, true},
        {"hourly after the minute", luapi::CCS_HOURLY, utc(2024, 2, 1, 7, 16), false},
        {"daily at hour and minute", luapi::CCS_DAILY, utc(2024, 2, 5, 2, 15), true},
        {"daily at another hour", luapi::CCS_DAILY, utc(2024, 2, 5, 3, 15), false},
        {"weekly on Wednesday", luapi::CCS_WEEKLY, utc(2024, 2, 7, 2, 15), true},
        {"weekly on Thursday", luapi::CCS_WEEKLY, utc(2024, 2, 8, 2, 15), false},
        {"monthly on the 31st", luapi::CCS_MONTHLY, utc(2024, 3, 31, 2, 15), true},
        {"monthly on the 30th", luapi::CCS_MONTHLY, utc(2024, 4, 30, 2, 15), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cc_schedule_matches(c.mode, base, c.now), c.matches) << c.name;
}

}  // namespace
}  // namespace lumra
