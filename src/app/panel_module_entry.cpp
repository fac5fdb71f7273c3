// The panel module's entry point (panel_module.h); built into "kestrun-core.so" only.
#include "app/commands.h"
#include "gateway/token.h"
#include "host/io_module_check.h"
#include "host/panel_module.h"
#include "host/run_panel.h"
#include "host/startup_trace.h"
#include "shell/crash_session.h"

extern "C" __attribute__((visibility("default"))) bool kestrun_panel_module_open(
    int version, std::chrono::steady_clock::time_point started, kestrun::host::PanelModule* module) {
    if (version != kestrun::host::kPanelModuleVersion) return false;
    kestrun::host::set_startup_origin(started);
    kestrun::host::place_io_module();
    module->run_panel = [](const std::vector<std::string>& args) {
        // The gateway may be running already, and anything it prints may reach a log or
        // the page before it is next launched: its configuration's secrets are masked
        // from the panel's first line on.
        kestrun::gateway::register_gateway_secrets();
        return kestrun::host::run_panel(args, kestrun::command_table);
    };
    module->forget_crash_session = [] { (void)kestrun::shell::clear_crash_session(); };
    return true;
}
