// The panel's start-up: the application context on its start-up thread, the single
// instance (panel_instance.h), then either the desktop window or, with --serve-ui, the
// loopback transport.
#include "host/run_panel.h"

#include <cstdio>
#include <fmt/format.h>
#include <variant>

#include "host/app_context.h"
#include "host/desktop_window.h"
#include "host/io_module_check.h"
#include "host/loopback_server.h"
#include "host/panel_instance.h"
#include "host/panel_state.h"
#include "host/panel_stop.h"
#include "host/startup_trace.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "shell/command_table.h"
#include "shell/process_roles.h"
#include "shell/settings.h"

namespace kestrun::host {

namespace {

// What the watchdog handed down (the page key, the served-port file), taken out of the
// environment before anything is started, so no child of the panel inherits it.
std::string take_from_environment(const char* name) {
    auto value = platform::env(name);
    if (!value) return {};
    platform::set_env(name, "");
    return *value;
}

}  // namespace

int run_panel(const std::vector<std::string>& args, CommandSource commands) {
    end_panel_on_stop_signals();
    const std::string page_key = take_from_environment(shell::kPageKeyVariable);
    const std::filesystem::path served_port_file = take_from_environment(shell::kServedPortFileVariable);
    if (const std::filesystem::path started = take_from_environment(shell::kStartedChildrenFileVariable);
        !started.empty()) {
        platform::keep_started_children_in(started);
    }
    // Read before the single instance is taken, used only once it is ours.
    auto state_dir = panel_state_dir();
    auto chosen = serve_ui_options(args, state_dir ? kept_serve_port(*state_dir) : std::nullopt,
                                   served_port_file.empty() ? std::nullopt : kept_port_in(served_port_file));
    if (!chosen) {
        std::fprintf(stderr, "%s\n", chosen.error().c_str());
        return 2;
    }
    std::optional<LoopbackOptions> serve_ui = std::move(*chosen);
    const bool keep_port = state_dir && serve_ui && serve_ui->keep_port;
    if (serve_ui) serve_ui->key = page_key;

    // The window's libraries load while the context is built.
    if (!serve_ui) preload_window_module();
    auto context = build_app_context_on_startup_thread(embedded_frontend());
    startup_mark("context built");
    if (!context) {
        if (context.error() == "unable to create thread with 8MiB stack") {
            std::fprintf(stderr, "%s\n", context.error().c_str());
            return 101;
        }
        std::fprintf(stderr, "[Panel] the generated application context failed during creation: %s\n",
                     context.error().c_str());
        return 101;
    }
    context->commands = commands;

    // One panel per user, whichever way it runs: a later start hands over to this one.
    SingleInstanceOptions single;
    single.identifier = context->identifier;
    single.ask_limit = settings::milliseconds("INSTANCE_ASK_LIMIT_MS", settings::IfZero::UseDefault);
    auto taken = PanelInstance::take(serve_ui ? PanelInstance::Kind::ServeUi : PanelInstance::Kind::Window, args,
                                     single);
    if (const int* code = std::get_if<int>(&taken)) return *code;
    auto& instance = *std::get<std::unique_ptr<PanelInstance>>(taken);
    startup_mark("single instance checked");

    if (serve_ui) {
        run_start_tasks_in_background(context->commands());
        // The port, kept before the ready line is out: for the next start, and for the next
        // run under the watchdog.
        serve_ui->on_bound = [&](int port) {
            if (keep_port) keep_serve_port(*state_dir, port);
            if (!served_port_file.empty()) keep_port_in(served_port_file, port);
        };
        // Once the ready line is out: the address for a later start (its origin only), and
        // the io module's check, whose failure ends the server.
        LoopbackServer* serving = nullptr;
        std::jthread io_check;
        serve_ui->after_ready = [&] {
            instance.set_address(fmt::format("http://{}:{}/", serve_ui->host, serving->port()));
            io_check = start_io_module_check([&serving](int code) { serving->stop(code); });
        };
        LoopbackServer server(*context, *serve_ui);
        serving = &server;
        tell_pages_of_stop(server.pages());
        const int code = server.run();
        if (io_check.joinable()) io_check.join();  // before the server it may stop goes away
        platform::await_stop_by_signal();
        return code;
    }
    const int code = run_desktop_window(*context, instance);
    // A window that closed while a signal's stop runs (its page went with the signal):
    // that stop ends the panel.
    platform::await_stop_by_signal();
    return code;
}

}  // namespace kestrun::host
