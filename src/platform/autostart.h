#pragma once
// Starting a program when the user logs on: one entry per name that runs the program with
// no arguments. Here it is the XDG autostart entry "<name>.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart). The desktop's own settings may
// switch an entry off without removing it ("Hidden=true", "X-GNOME-Autostart-enabled=false").
#include <expected>
#include <filesystem>
#include <string>

namespace kestrun::platform {

struct AutostartEntry {
    std::string name;          // the entry's own name, e.g. "KestrunPanel"
    std::string display_name;  // what the desktop shows, e.g. "Kestrun Panel"
};

// The two ways a change can fail, so callers can word each as they must: the place of
// the entries cannot be found, or the entry could not be read, written or removed.
enum class AutostartFailure { Locate, Apply };
struct AutostartError {
    AutostartFailure stage;
    std::string text;  // "Cannot determine the configuration folder", or the system's text
};

// Whether the entry `name` starts the program at log-on: it exists, reads as a desktop
// entry, and is switched off by neither key above.
std::expected<bool, AutostartError> autostart_entry_enabled(const std::string& name);

// Writes the entry so that `program` starts at log-on, replacing a previous one whole.
std::expected<void, AutostartError> write_autostart_entry(const AutostartEntry& entry,
                                                          const std::filesystem::path& program);

// Removes the entry; removing an absent entry succeeds.
std::expected<void, AutostartError> remove_autostart_entry(const std::string& name);

}  // namespace kestrun::platform
