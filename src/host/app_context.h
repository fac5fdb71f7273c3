#pragma once
// The application context: everything the host needs before it opens the window, built
// once at start-up from the constants compiled into the executable.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "host/capability.h"
#include "host/frontend.h"
#include "shell/command_table.h"

namespace kestrun::host {

struct WindowRecord {
    std::string label;
    std::string url;
    std::string title;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool center = false, resizable = true, decorations = true, visible = true, focus = true;
    bool drag_drop_enabled = true, zoom_hotkeys_enabled = false;
};

struct PackageInfo {
    std::string name;
    int major = 0, minor = 0, patch = 0;
    std::string version;  // "1.0.19"
    std::string authors;
    std::string description;
    std::string package_name;
};

// Which page scripts run, in order; the transport part differs per host.
enum class Transport { WebKit, Http };

struct AppContext {
    json config;  // the application description as compiled in
    std::string identifier;
    WindowRecord window;
    std::string dev_url;
    std::vector<std::string> bundle_icons;
    json plugins;
    const EmbeddedFrontend* frontend = nullptr;
    const uint8_t* window_icon_rgba = nullptr;  // 16 x 16, 8-bit RGBA, rows top to bottom
    PackageInfo package;
    Capability capability;
    std::vector<std::string> module_scripts;  // deep link, dialog, fs, http, notification, process, opener
    std::string opener_pattern;
    CommandSource commands = nullptr;  // given by the panel's entry (run_panel)
};

inline constexpr int kWindowIconSize = 16;

// Assembles the context from the compiled-in description and capability.
Result<AppContext> build_app_context(const EmbeddedFrontend& frontend);

// Runs build_app_context on a start-up thread with an 8 MiB stack and waits for it.
// A thread that cannot be made answers "unable to create thread with 8MiB stack".
Result<AppContext> build_app_context_on_startup_thread(const EmbeddedFrontend& frontend);

// The page script that defines the host's global object, for the given transport; the
// WebKit form carries the invoke key.
std::string core_page_script(Transport transport, const std::string& invoke_key = {});

// The 16 x 16 window icon, drawn from constants.
const std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4>& window_icon();

}  // namespace kestrun::host
