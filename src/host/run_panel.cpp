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
#include "host/startup_trace.h"
#include "shell/command_table.h"

namespace kestrun::host {

int run_panel(const std::vector<std::string>& args, CommandSource commands) {
    std::optional<LoopbackOptions> serve_ui;
    for (const auto& arg : args) {
        if (arg == "--serve-ui") {
            serve_ui = LoopbackOptions{};
        } else if (arg.starts_with("--serve-ui=")) {
            auto options = parse_serve_ui_address(arg.substr(11));
            if (!options) {
                std::fprintf(stderr, "%s\n", options.error().c_str());
                return 2;
            }
            serve_ui = *options;
        }
    }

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
    auto taken = PanelInstance::take(serve_ui ? PanelInstance::Kind::ServeUi : PanelInstance::Kind::Window, args,
                                     single);
    if (const int* code = std::get_if<int>(&taken)) return *code;
    auto& instance = *std::get<std::unique_ptr<PanelInstance>>(taken);
    startup_mark("single instance checked");

    if (serve_ui) {
        run_start_tasks_in_background(context->commands());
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
        const int code = server.run();
        if (io_check.joinable()) io_check.join();  // before the server it may stop goes away
        return code;
    }
    return run_desktop_window(*context, instance);
}

}  // namespace kestrun::host
