#pragma once
// The table windows_zone_names.inc holds, read from the build machine's ICU: what
// tools/windows_zone_names.cpp writes and the Linux test compares the table with.
#include <string>
#include <vector>

namespace kestrun::platform {

struct OwnedWindowsZoneName {
    std::string windows_key;
    std::string iana;
    friend bool operator==(const OwnedWindowsZoneName&, const OwnedWindowsZoneName&) = default;
};

// Every key of ICU's windowsZones data with the zone ICU names for it in region "001",
// sorted by key; the ICU version's text in `icu_version` when asked for.
std::vector<OwnedWindowsZoneName> windows_zone_names_from_icu(std::string* icu_version = nullptr);

}  // namespace kestrun::platform
