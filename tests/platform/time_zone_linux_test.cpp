// The Linux part of the time-zone facility: ICU's answers, and the Windows table checked
// against the ICU of this machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/time_zone.h"
#include "platform/time_zone_linux.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

// Zones without daylight saving time, so the offset holds on any day.
TEST(TimeZoneLinux, TheZoneOfTzWithItsOffset) {
    const struct {
        const char* tz;
        const char* iana;
        int offset;
    } cases[] = {
        {"Asia/Shanghai", "Asia/Shanghai", 480},
        {"Asia/Kathmandu", "Asia/Kathmandu", 345},
        {"Etc/GMT+5", "Etc/GMT+5", -300},
        {"UTC", "UTC", 0},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv tz("TZ", c.tz);
        const HostTimeZone zone = host_time_zone();
        EXPECT_EQ(zone.iana, c.iana) << c.tz;
        EXPECT_EQ(zone.offset_minutes, c.offset) << c.tz;
    }
}

// When this fails after an ICU update, write the table anew:
// cmake --build <build> --target update_windows_zone_names
TEST(TimeZoneLinux, TheWindowsTableIsIcus) {
    std::vector<OwnedWindowsZoneName> table;
    for (const auto& name : windows_zone_names()) table.push_back({std::string(name.windows_key), std::string(name.iana)});
    std::string version;
    EXPECT_EQ(table, windows_zone_names_from_icu(&version)) << "ICU " << version;
}

}  // namespace
}  // namespace kestrun::platform
