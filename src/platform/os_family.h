#pragma once
// Which operating system the panel was built for, for the few product texts and actions
// that differ by system while the code around them is the same (Docker Desktop on
// Windows, Docker Engine on Linux).
#include <string_view>

namespace kestrun::platform {

enum class OsFamily { Linux, Windows };
OsFamily os_family();

// The system's name as the panel reports it and chooses its per-system roads by:
// "linux", "windows".
constexpr std::string_view os_name(OsFamily family) { return family == OsFamily::Windows ? "windows" : "linux"; }

}  // namespace kestrun::platform
