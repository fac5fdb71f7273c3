#pragma once
// The desktop window on GTK 3 and WebKitGTK (desktop_window_gtk.cpp): the front end from
// the private scheme, the injected script interface, dialogs, the close protocol, single
// instance.
#include <string>
#include <vector>

#include "host/app_context.h"

namespace kestrun::host {

// Runs the window's event loop; the process's exit code (0 when the window was closed).
int run_desktop_window(const AppContext& context, const std::vector<std::string>& args);

}  // namespace kestrun::host
