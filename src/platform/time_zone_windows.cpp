// The host's zone on Windows: the zone of the system's settings, its key named by the
// system's own ICU (icu.dll) when there is one, else by CLDR's table built in here.
#include "platform/time_zone.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "platform/dynamic_library.h"
#include "platform/windows/system.h"
#include "platform/windows/time_zone.h"

namespace kestrun::platform {

namespace {

// ICU's C function, as icu.dll exports it under its plain name (icu.h of the Windows SDK).
using WindowsIdToIana = std::int32_t (*)(const char16_t* windows_id, std::int32_t length, const char* region,
                                         char16_t* id, std::int32_t capacity, int* status);

// From the system folder only, never from beside the executable; nullptr without it
// (Windows before 10 1903, Wine).
WindowsIdToIana system_icu_zone_mapping() {
    static const WindowsIdToIana mapping = []() -> WindowsIdToIana {
        wchar_t folder[MAX_PATH];
        const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return nullptr;
        auto icu = DynamicLibrary::open(std::filesystem::path(folder) / L"icu.dll");
        if (!icu) return nullptr;
        auto symbol = icu->symbol("ucal_getTimeZoneIDForWindowsID");
        return symbol ? reinterpret_cast<WindowsIdToIana>(*symbol) : nullptr;
    }();
    return mapping;
}

std::string iana_from_system_icu(std::wstring_view key) {
    const WindowsIdToIana mapping = system_icu_zone_mapping();
    if (mapping == nullptr) return {};
    char16_t id[128];
    int status = 0;  // U_ZERO_ERROR; failures are above zero
    const std::int32_t length = mapping(reinterpret_cast<const char16_t*>(key.data()),
                                        static_cast<std::int32_t>(key.size()), "001", id, 128, &status);
    if (status > 0 || length <= 0 || length >= 128) return {};
    return windows::to_utf8(std::wstring_view(reinterpret_cast<const wchar_t*>(id), static_cast<size_t>(length)));
}

}  // namespace

namespace windows {

std::string iana_for_windows_zone(std::wstring_view key) {
    if (key.empty()) return {};
    if (std::string iana = iana_from_system_icu(key); !iana.empty()) return iana;
    return std::string(windows_zone_iana_name(to_utf8(key)));
}

HostTimeZone zone_from_information(const DYNAMIC_TIME_ZONE_INFORMATION& info, DWORD state) {
    HostTimeZone zone;
    LONG bias = info.Bias;  // minutes west of UTC
    if (state == TIME_ZONE_ID_DAYLIGHT) bias += info.DaylightBias;
    if (state == TIME_ZONE_ID_STANDARD) bias += info.StandardBias;
    zone.offset_minutes = -bias;

    const bool zone_has_daylight_time = info.DaylightDate.wMonth != 0 && info.DaylightBias != 0;
    if (info.DynamicDaylightTimeDisabled && zone_has_daylight_time) {
        // The clock stays on standard time all year: no named zone does that, a fixed
        // one of whole hours does ("Etc/GMT+5" is five hours west, as Bias counts).
        const LONG standard = info.Bias + info.StandardBias;
        if (standard % 60 == 0 && standard >= -14 * 60 && standard <= 12 * 60)
            zone.iana = standard == 0 ? "Etc/GMT" : fmt::format("Etc/GMT{:+}", standard / 60);
        return zone;
    }
    zone.iana = iana_for_windows_zone(
        std::wstring_view(info.TimeZoneKeyName, ::wcsnlen(info.TimeZoneKeyName, std::size(info.TimeZoneKeyName))));
    return zone;
}

}  // namespace windows

HostTimeZone host_time_zone() {
    DYNAMIC_TIME_ZONE_INFORMATION info{};
    const DWORD state = ::GetDynamicTimeZoneInformation(&info);
    if (state == TIME_ZONE_ID_INVALID) return {};
    return windows::zone_from_information(info, state);
}

}  // namespace kestrun::platform
