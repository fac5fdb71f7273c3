#pragma once
// The steps of host_time_zone on Windows, apart from the system's current settings so the
// Windows tests can hand them any zone.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/time_zone.h"

namespace kestrun::platform::windows {

// The IANA name of a Windows zone key: the system's ICU (icu.dll) first, then CLDR's
// table (windows_zone_iana_name); empty when neither knows the key.
std::string iana_for_windows_zone(std::wstring_view key);

// The zone that GetDynamicTimeZoneInformation's answer (`info`, `state`) describes.
HostTimeZone zone_from_information(const DYNAMIC_TIME_ZONE_INFORMATION& info, DWORD state);

}  // namespace kestrun::platform::windows
