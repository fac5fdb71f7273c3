#pragma once
// Which operating system the panel was built for, for the few product texts and actions
// that differ by system while the code around them is the same (Docker Desktop on
// Windows, Docker Engine on Linux).
namespace kestrun::platform {

enum class OsFamily { Linux, Windows };
OsFamily os_family();

}  // namespace kestrun::platform
