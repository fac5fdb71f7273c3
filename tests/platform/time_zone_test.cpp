// The host's zone and CLDR's names for Windows zone keys, on every system. The host's zone
// is whatever the machine is set to (Wine reports its host's), so only its form is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "platform/time_zone.h"

namespace kestrun::platform {
namespace {

// "Europe/Berlin", "Etc/GMT+5", "UTC": letters first, then letters, digits, '_', '-', '+'
// and '/'.
bool looks_like_iana_name(std::string_view name) {
    if (name.empty() || !ascii_is_upper(name.front())) return false;
    return std::ranges::all_of(name, [](char c) {
        return ascii_is_alnum(c) || c == '_' || c == '-' || c == '+' || c == '/';
    });
}

TEST(TimeZone, WindowsKeysHaveTheirCldrNames) {
    const struct {
        std::string_view key, iana;
    } cases[] = {
        {"W. Europe Standard Time", "Europe/Berlin"},
        {"China Standard Time", "Asia/Shanghai"},
        {"Pacific Standard Time", "America/Los_Angeles"},
        {"Tokyo Standard Time", "Asia/Tokyo"},
        {"UTC", "Etc/UTC"},
        {"UTC+12", "Etc/GMT-12"},  // twelve hours east, as the Etc names count
        {"Dateline Standard Time", "Etc/GMT+12"},
        {"utc", ""},  // keys are matched exactly
        {"Mars Standard Time", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_zone_iana_name(c.key), c.iana) << c.key;
}

TEST(TimeZone, TheTableIsSortedAndEveryNameIsAnIanaName) {
    const auto names = windows_zone_names();
    ASSERT_GT(names.size(), 100u);
    EXPECT_TRUE(std::ranges::is_sorted(names, {}, &WindowsZoneName::windows_key));
    EXPECT_EQ(std::ranges::adjacent_find(names, {}, &WindowsZoneName::windows_key), names.end());
    for (const auto& name : names) {
        EXPECT_TRUE(looks_like_iana_name(name.iana)) << name.windows_key << ": " << name.iana;
        EXPECT_EQ(windows_zone_iana_name(name.windows_key), name.iana);
    }
}

TEST(TimeZone, TheHostZoneIsAnIanaNameOrNoneWithItsOffset) {
    const HostTimeZone zone = host_time_zone();
    EXPECT_TRUE(zone.iana.empty() || looks_like_iana_name(zone.iana)) << zone.iana;
    EXPECT_GE(zone.offset_minutes, -12 * 60);
    EXPECT_LE(zone.offset_minutes, 14 * 60);
}

}  // namespace
}  // namespace kestrun::platform
