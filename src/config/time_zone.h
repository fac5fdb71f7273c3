#pragma once
// The process's time zone as the agents' defaults name it: the IANA name (such as
// "Europe/Berlin"), as the platform layer finds it (platform/time_zone.h).
#include <string>

namespace kestrun::config {

struct HostZone {
    std::string iana;    // empty when the zone has no IANA name
    std::string offset;  // the current offset from UTC: "+08:00", "-03:30", "+00:00"
};

HostZone detect_host_zone();

// "+08:00" for 480 minutes east of UTC.
std::string format_utc_offset(int minutes);

// The zone's IANA name; "UTC" when there is none, after the line
// "[Gateway] Could not detect IANA timezone, using offset: {}" on standard error.
std::string user_timezone(const HostZone& zone);

}  // namespace kestrun::config
