/*
 * Turns the host's time zone into the name meant for the gateway configuration, falling back to
 * "UTC" when the host gives none.
 */
#include "config/time_zone.h"

#include <cstdlib>

#include <fmt/format.h>

#include "config/step_report.h"
#include "platform/time_zone.h"

namespace kestrun::config {

std::string format_utc_offset(int minutes) {
    const char sign = minutes < 0 ? '-' : '+';
    // The sign is split off first because division and remainder of a negative number are not
    // positive: -210 becomes "-03:30", and -30 keeps its sign as "-00:30".
    const int magnitude = std::abs(minutes);
    return fmt::format("{}{:02}:{:02}", sign, magnitude / 60, magnitude % 60);
}

HostZone detect_host_zone() {
    auto host = platform::host_time_zone();
    return {std::move(host.iana), format_utc_offset(host.offset_minutes)};
}

std::string user_timezone(const HostZone& zone) {
    if (!zone.iana.empty()) return zone.iana;
    report_line(fmt::format("[Gateway] Could not detect IANA timezone, using offset: {}", zone.offset));
    return "UTC";
}

}  // namespace kestrun::config
