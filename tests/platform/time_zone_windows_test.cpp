// The steps of the Windows zone, fed zones the test makes up: the offset from the biases in
// force, the key's IANA name, and daylight saving time turned off.
#include <gtest/gtest.h>

#include <cwchar>

#include "platform/windows/time_zone.h"

namespace kestrun::platform {
namespace {

// Builds what Windows would report for a zone. Bias is the minutes added to local time to reach
// UTC, so zones east of Greenwich are negative. A nonzero wMonth marks a zone that has daylight
// saving rules; without them the zeroed dates mean none.
DYNAMIC_TIME_ZONE_INFORMATION zone(const wchar_t* key, LONG bias, bool has_daylight_time) {
    DYNAMIC_TIME_ZONE_INFORMATION info{};
    // Copies at most one character less than the array holds, so the zeroed last one still ends
    // the key.
    std::wcsncpy(info.TimeZoneKeyName, key, std::size(info.TimeZoneKeyName) - 1);
    info.Bias = bias;
    if (has_daylight_time) {
        info.DaylightBias = -60;
        info.StandardDate.wMonth = 10;
        info.DaylightDate.wMonth = 3;
    }
    return info;
}

TEST(TimeZoneWindows, TheKeysNameAndTheOffsetInForce) {
    // These three keep their daylight rules but have the switch off, so the key's own IANA zone
    // would be wrong in summer. A fixed Etc zone is expected instead, with its sign reversed: bias
    // -60 is offset 60 and "Etc/GMT-1". Adelaide's 570 minutes are nine and a half hours, which no
    // Etc name expresses, so its name stays empty while the offset remains.
    auto berlin_dst_off = zone(L"W. Europe Standard Time", -60, true);
    berlin_dst_off.DynamicDaylightTimeDisabled = TRUE;
    auto adelaide_dst_off = zone(L"Cen. Australia Standard Time", -570, true);
    adelaide_dst_off.DynamicDaylightTimeDisabled = TRUE;
    auto london_dst_off = zone(L"GMT Standard Time", 0, true);
    london_dst_off.DynamicDaylightTimeDisabled = TRUE;
    const struct {
        DYNAMIC_TIME_ZONE_INFORMATION info;
        DWORD state;
        const char* iana;
        int offset;
        const char* what;
    } cases[] = {
        {zone(L"W. Europe Standard Time", -60, true), TIME_ZONE_ID_STANDARD, "Europe/Berlin", 60, "winter"},
        {zone(L"W. Europe Standard Time", -60, true), TIME_ZONE_ID_DAYLIGHT, "Europe/Berlin", 120, "summer"},
        {zone(L"India Standard Time", -330, false), TIME_ZONE_ID_UNKNOWN, "Asia/Calcutta", 330, "no DST"},
        {zone(L"Pacific Standard Time", 480, true), TIME_ZONE_ID_DAYLIGHT, "America/Los_Angeles", -420, "west"},
        {zone(L"UTC", 0, false), TIME_ZONE_ID_UNKNOWN, "Etc/UTC", 0, "UTC"},
        {berlin_dst_off, TIME_ZONE_ID_UNKNOWN, "Etc/GMT-1", 60, "DST turned off"},
        {london_dst_off, TIME_ZONE_ID_UNKNOWN, "Etc/GMT", 0, "DST turned off at UTC"},
        {adelaide_dst_off, TIME_ZONE_ID_UNKNOWN, "", 570, "DST turned off, half an hour"},
        {zone(L"Mars Standard Time", -90, false), TIME_ZONE_ID_UNKNOWN, "", 90, "unknown key"},
        {zone(L"", 0, false), TIME_ZONE_ID_UNKNOWN, "", 0, "no key"},
    };
    for (const auto& c : cases) {
        // The state is passed in, so the result does not depend on today's date. In daylight time
        // both biases count: Pacific gives 480 - 60 = 420, hence offset -420.
        const HostTimeZone got = windows::zone_from_information(c.info, c.state);
        EXPECT_EQ(got.iana, c.iana) << c.what;
        EXPECT_EQ(got.offset_minutes, c.offset) << c.what;
    }
}

// Under Wine (no icu.dll) the table answers; on Windows 10 1903 and later the system's ICU.
TEST(TimeZoneWindows, TheSystemsIcuOrTheTableNameAKey) {
    EXPECT_EQ(windows::iana_for_windows_zone(L"China Standard Time"), "Asia/Shanghai");
    // An unknown key gives an empty name, whichever source answers.
    EXPECT_EQ(windows::iana_for_windows_zone(L"Mars Standard Time"), "");
}

}  // namespace
}  // namespace kestrun::platform
