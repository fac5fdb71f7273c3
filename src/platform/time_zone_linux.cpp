// The host's zone and CLDR's Windows zone keys, both from ICU.
#include "platform/time_zone.h"
#include "platform/time_zone_linux.h"

#include <unicode/calendar.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unicode/ures.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <memory>

namespace kestrun::platform {

HostTimeZone host_time_zone() {
    HostTimeZone zone;
    // ICU hands over a new object that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
    if (!host) return zone;

    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0;
    int32_t dst = 0;
    // `false` says the time given is UTC, not local wall time, so the hour repeated when clocks go
    // back is not ambiguous.
    host->getOffset(icu::Calendar::getNow(), false, raw, dst, status);
    // ICU counts in milliseconds: raw 3600000 plus dst 3600000 is 7200000, and / 60000 gives 120
    // minutes. On failure the offset stays 0 and the name is still looked up.
    if (U_SUCCESS(status)) zone.offset_minutes = (raw + dst) / 60000;

    // A zone ICU made up from an abbreviation or an offset ("Etc/Unknown", "CET" without
    // data) is not in the time-zone database: it has no IANA name.
    icu::UnicodeString id;
    host->getID(id);
    icu::UnicodeString canonical;
    UBool known = false;
    // ICU calls do nothing when handed a failed status, so a failed offset must not carry over
    // into the name lookup.
    status = U_ZERO_ERROR;
    icu::TimeZone::getCanonicalID(id, canonical, known, status);
    // The name kept is the host's own `id`, not `canonical`, which is filled only because the call
    // requires it.
    if (U_SUCCESS(status) && known && id != icu::UnicodeString(u"Etc/Unknown")) id.toUTF8String(zone.iana);
    return zone;
}

std::vector<OwnedWindowsZoneName> windows_zone_names_from_icu(std::string* icu_version) {
    if (icu_version) {
        UVersionInfo version;
        u_getVersion(version);
        char text[U_MAX_VERSION_STRING_LENGTH];
        u_versionToString(version, text);
        *icu_version = text;
    }
    std::vector<OwnedWindowsZoneName> names;
    UErrorCode status = U_ZERO_ERROR;
    UResourceBundle* zones = ures_openDirect(nullptr, "windowsZones", &status);
    // If the open failed, `status` is still a failure here: this call does nothing, the loop is
    // not entered and the result is empty.
    UResourceBundle* map = ures_getByKey(zones, "mapTimezones", nullptr, &status);
    while (U_SUCCESS(status) && ures_hasNext(map)) {
        UResourceBundle* row = ures_getNextResource(map, nullptr, &status);
        if (U_FAILURE(status)) break;
        const std::string key = ures_getKey(row);
        ures_close(row);
        icu::UnicodeString iana;
        // A status of its own, so that a key without a zone for "001" skips one row instead of
        // ending the loop.
        UErrorCode found = U_ZERO_ERROR;
        icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(key), "001", iana, found);
        if (U_FAILURE(found) || iana.isEmpty()) continue;
        OwnedWindowsZoneName name{key, {}};
        iana.toUTF8String(name.iana);
        names.push_back(std::move(name));
    }
    ures_close(map);
    ures_close(zones);
    std::ranges::sort(names, {}, &OwnedWindowsZoneName::windows_key);
    return names;
}

}  // namespace kestrun::platform
