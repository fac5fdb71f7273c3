#include "config/time_zone.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "config/step_report.h"

namespace kestrun::config {

std::string format_utc_offset(int minutes) {
    const char sign = minutes < 0 ? '-' : '+';
    const int magnitude = std::abs(minutes);
    return fmt::format("{}{:02}:{:02}", sign, magnitude / 60, magnitude % 60);
}

HostZone detect_host_zone() {
    HostZone zone;
    std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
    if (!host) return {"", format_utc_offset(0)};

    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0;
    int32_t dst = 0;
    host->getOffset(icu::Calendar::getNow(), false, raw, dst, status);
    zone.offset = format_utc_offset(U_SUCCESS(status) ? (raw + dst) / 60000 : 0);

    // A zone ICU made up from an abbreviation or an offset ("Etc/Unknown", "CET" without
    // data) is not in the time-zone database: it has no IANA name.
    icu::UnicodeString id;
    host->getID(id);
    icu::UnicodeString canonical;
    UBool known = false;
    status = U_ZERO_ERROR;
    icu::TimeZone::getCanonicalID(id, canonical, known, status);
    if (U_SUCCESS(status) && known && id != icu::UnicodeString(u"Etc/Unknown")) id.toUTF8String(zone.iana);
    return zone;
}

std::string user_timezone(const HostZone& zone) {
    if (!zone.iana.empty()) return zone.iana;
    report_line(fmt::format("[Gateway] Could not detect IANA timezone, using offset: {}", zone.offset));
    return "UTC";
}

}  // namespace kestrun::config
