#pragma once
// The desktop window: the window module (window_module.h) with
// the panel's side of it: the page's files, the script interface and its calls, events,
// dialogs, the close protocol.
#include <string>
#include <string_view>
#include <vector>

#include "host/app_context.h"
#include "host/panel_instance.h"
#include "shell/page_origin.h"

namespace kestrun::host {

// Starts loading the window module (and with it GTK and WebKitGTK) on a thread of its own,
// so that the libraries load while the rest of the start-up runs. Later calls do nothing.
void preload_window_module();

// Runs the window's event loop; the process's exit code (0 when the window was closed;
// shell::kCannotStartHereExit without a display or window module). `instance` is the
// user's one panel, taken already: a later start brings the window forward.
int run_desktop_window(const AppContext& context, PanelInstance& instance);

}  // namespace kestrun::host
