#pragma once
// The time zone this computer is set to, by its IANA name ("Europe/Berlin"), and the names
// CLDR gives Windows' own zone keys.
#include <span>
#include <string>
#include <string_view>

namespace kestrun::platform {

struct HostTimeZone {
    std::string iana;        // empty when the zone has no IANA name
    int offset_minutes = 0;  // east of UTC now, daylight saving time included
};

// Linux: ICU's host-zone detection (TZ, then /etc/localtime); a zone ICU made up from an
// abbreviation or an offset has no IANA name. Windows: the zone of the system's settings
// (GetDynamicTimeZoneInformation), its key named by the system's own ICU (icu.dll, Windows
// 10 1903 and later) or else by windows_zone_iana_name; with daylight saving time turned
// off in a zone that has it, the fixed "Etc/GMT±N" zone of its standard offset when there
// is one.
HostTimeZone host_time_zone();

// One row of CLDR's mapping of Windows zone keys, for the world (region "001").
struct WindowsZoneName {
    std::string_view windows_key;  // "W. Europe Standard Time"
    std::string_view iana;         // "Europe/Berlin"
};

// Every Windows zone key CLDR knows, sorted by key (windows_zone_names.inc, generated from
// ICU by tools/windows_zone_names.cpp).
std::span<const WindowsZoneName> windows_zone_names();

// The IANA name of a Windows zone key ("China Standard Time": "Asia/Shanghai"); empty for
// a key the table does not hold.
std::string_view windows_zone_iana_name(std::string_view windows_key);

}  // namespace kestrun::platform
