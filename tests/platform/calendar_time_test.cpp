// A moment's calendar fields, in UTC and in the local time zone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/calendar_time.h"

namespace kestrun::platform {
namespace {

TEST(CalendarTime, UtcFieldsOfKnownMoments) {
    struct Case {
        std::time_t moment;
        int year, month, day, hour, minute, second, weekday;
    };
    const Case cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4},
        {951782400, 2000, 2, 29, 0, 0, 0, 2},          // a leap day
        {1700000000, 2023, 11, 14, 22, 13, 20, 2},
        {4102444799, 2099, 12, 31, 23, 59, 59, 4},     // past 2038
    };
    for (const auto& c : cases) {
        const std::tm t = utc_calendar_time(c.moment);
        EXPECT_EQ(t.tm_year + 1900, c.year) << c.moment;
        EXPECT_EQ(t.tm_mon + 1, c.month) << c.moment;
        EXPECT_EQ(t.tm_mday, c.day) << c.moment;
        EXPECT_EQ(t.tm_hour, c.hour) << c.moment;
        EXPECT_EQ(t.tm_min, c.minute) << c.moment;
        EXPECT_EQ(t.tm_sec, c.second) << c.moment;
        EXPECT_EQ(t.tm_wday, c.weekday) << c.moment;
    }
}

// Whatever the test machine's zone, local time is UTC shifted by whole minutes, at most
// a day (zones run from UTC-12 to UTC+14).
TEST(CalendarTime, LocalFieldsAreUtcShiftedByTheZone) {
    const std::time_t moment = 1700000000;
    const std::tm utc = utc_calendar_time(moment);
    const std::tm local = local_calendar_time(moment);
    EXPECT_EQ(local.tm_sec, utc.tm_sec);
    const auto minutes = [](const std::tm& t) { return (t.tm_yday * 24 + t.tm_hour) * 60 + t.tm_min; };
    EXPECT_LE(std::abs(minutes(local) - minutes(utc)), 14 * 60);
    EXPECT_EQ(local.tm_year, utc.tm_year);  // mid-November: the same year in every zone
}

}  // namespace
}  // namespace kestrun::platform
