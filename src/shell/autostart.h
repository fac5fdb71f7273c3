#pragma once
// Autostart at log-on: the XDG autostart entry KestrunPanel.desktop in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart). Its Exec line runs our
// executable with no arguments, i.e. in the watchdog role. The entry exists exactly when
// autostart is on.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/outcome.h"

namespace kestrun {

inline constexpr const char* kAutostartEntryName = "KestrunPanel.desktop";

std::optional<std::filesystem::path> autostart_entry_path();

// The Exec value that runs `program` with no arguments: the path in double quotes with
// the Desktop Entry escapes (\" \` \$ \\ inside the quotes, %% for %, then the string
// escapes of the file format), so any path survives.
std::string desktop_exec_value(const std::string& program);

// The whole entry for `program`.
std::string autostart_entry_text(const std::string& program);

Result<bool> get_autostart();

using ExecutablePathFn = std::function<Result<std::filesystem::path>()>;
Status set_autostart(bool enabled, const ExecutablePathFn& executable_path);
Status set_autostart(bool enabled);

}  // namespace kestrun
