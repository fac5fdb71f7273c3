#pragma once
// Autostart at log-on: the platform's autostart entry "KestrunPanel" (the registry Run
// value of the Windows build; the XDG autostart entry KestrunPanel.desktop here). It runs
// our executable with no arguments, i.e. in the watchdog role. The entry exists exactly
// when autostart is on.
#include <filesystem>
#include <functional>

#include "base/outcome.h"

namespace kestrun::shell {

inline constexpr const char* kAutostartName = "KestrunPanel";
inline constexpr const char* kAutostartDisplayName = "Kestrun Panel";

Result<bool> get_autostart();

using ExecutablePathFn = std::function<Result<std::filesystem::path>()>;
Status set_autostart(bool enabled, const ExecutablePathFn& executable_path);
Status set_autostart(bool enabled);

}  // namespace kestrun::shell
