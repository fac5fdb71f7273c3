// Entry point: the process roles (watchdog, or the panel with "--run"). The executable
// holds the watchdog only; the panel is the panel module (host/panel_module.h), loaded when
// this process turns out to be the panel.
#include <cstdio>
#include <string>
#include <vector>

#include "gateway/tracked_gateway.h"
#include "host/io_module_check.h"
#include "host/panel_module.h"
#include "host/startup_trace.h"
#include "install/paths.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "platform/program_arguments.h"
#include "platform/system_messages.h"
#include "shell/process_roles.h"
#include "shell/watchdog.h"

int main(int argc, char** argv) {
    kestrun::host::startup_mark("main");
    kestrun::platform::keep_system_messages_untranslated();
    const auto arguments = kestrun::platform::program_arguments(argc, argv);
    // --help and --version: printed, no role, no log.
    if (auto text = kestrun::shell::information_request(arguments)) {
        std::fputs(text->c_str(), stdout);
        return 0;
    }
    // The panel's check of its io module (host/io_module_check.h): no role, no log.
    if (arguments.size() == 2 && arguments[1] == kestrun::host::kCheckIoModuleSwitch) {
        kestrun::host::place_io_module();
        return kestrun::host::check_io_module();
    }
    // An option it does not know: the usage on stderr, no role, no log, no window.
    if (auto text = kestrun::shell::unknown_option_text(arguments)) {
        std::fputs(text->c_str(), stderr);
        return kestrun::shell::kUsageExit;
    }
    kestrun::shell::EntryHooks hooks;
    hooks.pid = kestrun::platform::current_process_id();
    hooks.log = kestrun::shell::watchdog_log;
    hooks.executable_path = kestrun::platform::executable_path;
    hooks.run_panel = kestrun::host::run_panel_in_module;
    hooks.run_watchdog = [](const std::filesystem::path& exe, const std::vector<std::string>& args) {
        auto recorded_gateway = []() -> std::optional<kestrun::shell::RecordedGateway> {
            auto tracked = kestrun::gateway::read_tracked_gateway();
            if (!tracked) return std::nullopt;
            return kestrun::shell::RecordedGateway{tracked->run, tracked->launched, tracked->launcher};
        };
        return kestrun::shell::run_watchdog(
            exe, args,
            kestrun::shell::WatchdogHooks::system(kestrun::host::forget_crash_session_in_module, recorded_gateway,
                                                  kestrun::install::bundled_node_exe()));
    };
    return kestrun::shell::run_entry(arguments, hooks);
}
