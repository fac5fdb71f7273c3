// CLDR's names for Windows zone keys, for every system: the Windows part asks them when the
// system's ICU is absent, and the tests of both systems read them.
#include <algorithm>

#include "platform/time_zone.h"

namespace kestrun::platform {

namespace {

constexpr WindowsZoneName kWindowsZoneNames[] = {
#include "platform/windows_zone_names.inc"
};

}  // namespace

std::span<const WindowsZoneName> windows_zone_names() {
    return kWindowsZoneNames;
}

std::string_view windows_zone_iana_name(std::string_view windows_key) {
    const auto row = std::ranges::lower_bound(kWindowsZoneNames, windows_key, {}, &WindowsZoneName::windows_key);
    if (row == std::ranges::end(kWindowsZoneNames) || row->windows_key != windows_key) return {};
    return row->iana;
}

}  // namespace kestrun::platform
