// Entry point: the process roles (watchdog, or the panel with "--run").
#include <string>
#include <vector>

#include "host/run_panel.h"
#include "host/startup_trace.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "shell/process_roles.h"
#include "shell/watchdog.h"

int main(int argc, char** argv) {
    kestrun::host::startup_mark("main");
    std::vector<std::string> arguments(argv, argv + argc);
    kestrun::shell::EntryHooks hooks;
    hooks.pid = kestrun::platform::current_process_id();
    hooks.log = kestrun::shell::watchdog_log;
    hooks.executable_path = kestrun::platform::executable_path;
    hooks.run_panel = [](const std::vector<std::string>& args) { return kestrun::host::run_panel(args); };
    hooks.run_watchdog = [](const std::filesystem::path& exe, const std::vector<std::string>& args) {
        kestrun::shell::run_watchdog(exe, args, kestrun::shell::WatchdogHooks::system());
    };
    return kestrun::shell::run_entry(arguments, hooks);
}
