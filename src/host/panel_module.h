#pragma once
// The seam between the executable and its panel module, "kestrun-core.so" beside it. The
// executable holds the entry and the watchdog only; everything the panel runs (the
// application context, the commands, the window and the loopback transport) is in the
// module, loaded once the process turns out to be the panel. The outside libraries it calls
// (curl, libarchive, libsecret, GIO, ICU, OpenSSL) are the io module's, opened at the first
// call that needs one (platform/io_module.h). So the watchdog maps none of them.
// The module needs no symbol of the executable (it is linked with -z defs); what crosses is
// the standard library's types and plain function pointers.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::host {

// Raised whenever a declaration below changes; the executable refuses a module of another.
inline constexpr int kPanelModuleVersion = 1;
inline constexpr std::string_view kPanelModuleFile = "kestrun-core.so";
inline constexpr std::string_view kPanelModuleEntry = "kestrun_panel_module_open";

struct PanelModule {
    // Runs the panel in this process with the arguments after the program path.
    int (*run_panel)(const std::vector<std::string>& args) = nullptr;
    // Forgets the crash session (the watchdog, after the panel's last crash).
    void (*forget_crash_session)() = nullptr;
};

// The module's entry point: fills `module` and answers true, or false for another version.
// `started` is when the process's main began (the start-up trace's origin).
using PanelModuleOpen = bool (*)(int version, std::chrono::steady_clock::time_point started, PanelModule* module);

// The module, loaded on the first call; the loader's message when it cannot be.
Result<PanelModule> panel_module();

// The module's run_panel; without a module, a line on stderr and in the watchdog log and
// the exit code of a panel that cannot start here (shell/process_roles.h).
int run_panel_in_module(const std::vector<std::string>& args);

// The module's forget_crash_session; nothing without a module.
void forget_crash_session_in_module();

}  // namespace kestrun::host
