#pragma once
// The seam between the panel and its window module, "kestrun-window.so" beside the
// executable (built from desktop_window_gtk.cpp and the page probe). Only the module links
// GTK and WebKitGTK; the panel loads it when it opens a window, so the watchdog and the
// loopback transport never map either. The two sides speak through the abstract classes
// below and one C entry point: the module needs no symbol of the executable (it is linked
// with -z defs), and the types that cross are the standard library's and plain structs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_context.h"
#include "host/page_protocol.h"

namespace kestrun::host {

// Raised whenever a declaration below changes; the panel refuses a module of another.
inline constexpr int kWindowModuleVersion = 2;
inline constexpr std::string_view kWindowModuleFile = "kestrun-window.so";
inline constexpr std::string_view kWindowModuleEntry = "kestrun_window_module_open";

// What the window does when its close button is pressed.
enum class CloseAction { CloseNow, AskedThePage };

// What the window asks of the panel. Called on the window's main loop.
class WindowPanel {
public:
    virtual ~WindowPanel() = default;
    virtual const WindowRecord& window_record() const = 0;
    virtual const std::string& app_name() const = 0;
    virtual const uint8_t* icon_rgba() const = 0;  // kWindowIconSize², RGBA
    // The scripts injected before the page's own (the first carries the invoke key).
    virtual std::vector<std::string> page_scripts() const = 0;
    // A file of the front end for the private scheme. The body stays valid while the
    // panel lives, or, when the asset has an owner, while a copy of the owner does.
    virtual PageAsset asset(std::string_view path) const = 0;
    // A message the page posted. `answer` is called once, on any thread: refused (the
    // message is malformed or lacks the key) with "forbidden", else with the envelope.
    virtual void invoke(std::string_view message, bool from_own_page,
                        std::function<void(bool refused, std::string text)> answer) = 0;
    // The close button: close now, or the page was asked and the window closes after
    // close_fallback() unless the page does it first.
    virtual CloseAction close_requested() = 0;
    virtual std::chrono::milliseconds close_fallback() const = 0;
    // A link the page follows away from the front end, handed to the desktop.
    virtual void open_external(const std::string& url) = 0;
    // The web view's data folder (created, 0700).
    virtual std::string web_data_dir() = 0;
    // Where a page's download goes, or why it may not.
    virtual Result<std::string> download_path(const std::string& suggested) = 0;
};

// The window the module makes. post() may be called from any thread; every other call
// only on the main loop (from a posted function or a callback of the window).
class WindowToolkit {
public:
    virtual ~WindowToolkit() = default;
    // Opens the window, loads the page and runs the main loop; the exit code.
    virtual int run() = 0;
    virtual void post(std::function<void()> fn) = 0;
    virtual void run_script(const std::string& script) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void close(int code) = 0;
    virtual void show_dialog(const std::string& text, bool ask, std::function<void(bool)> done) = 0;
    virtual void focus_existing() = 0;
};

// The module's entry point: the toolkit initialised and a window made for `panel`, or
// null with `error` set (no display, another module version).
using WindowModuleOpen = WindowToolkit* (*)(int version, WindowPanel* panel, std::string* error);

}  // namespace kestrun::host
