#pragma once
// The Desktop Entry form of an autostart entry, shared by autostart_linux.cpp and its tests.
#include <string>

#include "platform/autostart.h"

namespace kestrun::platform {

// The Exec value that runs `program` with no arguments: the path in double quotes with
// the Desktop Entry escapes (\" \` \$ \\ inside the quotes, %% for %, then the string
// escapes of the file format), so any path survives.
std::string desktop_exec_value(const std::string& program);

// Whether an entry's text leaves it switched on: a readable desktop entry that neither
// hides itself ("Hidden=true") nor is disabled ("X-GNOME-Autostart-enabled=false").
bool autostart_text_enabled(const std::string& text);

// The whole entry for `program`.
std::string autostart_entry_text(const AutostartEntry& entry, const std::string& program);

}  // namespace kestrun::platform
