#include "host/panel_stop.h"

#include <cstdio>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "gateway/port_holder.h"
#include "gateway/run_mode.h"
#include "gateway/stop.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "shell/watchdog.h"

namespace kestrun::host {

namespace {

std::mutex pages_mutex;
App& pages_to_tell() {
    static App pages;
    return pages;
}

void tell_pages(int signal) {
    App pages;
    {
        std::lock_guard lock(pages_mutex);
        pages = pages_to_tell();
    }
    ordered_json payload;
    payload["signal"] = signal;
    pages.emit(kPanelStoppingEvent, payload);
}

void say(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
    shell::watchdog_log(line);
}

void stop_native_gateway() {
    const auto mode = gateway::read_run_mode().value_or(gateway::RunMode::Native);
    if (mode != gateway::RunMode::Native) {
        say(fmt::format("[Panel] Run mode {}: a gateway in its container or machine is left running",
                        gateway::run_mode_text(mode)));
        return;
    }
    // The page's rule before its window closes: a gateway that runs natively is stopped.
    if (!gateway::native_gateway_runs()) return;
    say("[Panel] Stopping the gateway");
    // On a thread of its own: a stop that hangs (the control lock held by a start that does
    // not end) cannot keep the panel from ending.
    std::packaged_task<void()> task([] { (void)gateway::stop_gateway_command(); });
    auto done = task.get_future();
    std::thread(std::move(task)).detach();
    if (done.wait_for(kSignalGatewayStopLimit) == std::future_status::ready) {
        say("[Panel] Gateway stopped");
    } else {
        say(fmt::format("[Panel] The gateway did not stop within {}s; the panel ends anyway",
                        kSignalGatewayStopLimit.count()));
    }
}

void stop_for_signal(int signal) {
    tell_pages(signal);
    say(fmt::format("[Panel] {} received: ending the panel, the programs it started and its gateway",
                    platform::stop_signal_name(signal)));
    // First: a tool or a Docker call that hangs holds a worker the gateway's stop may need.
    platform::kill_started_children();
    stop_native_gateway();
    say(fmt::format("[Panel] Ended by {}", platform::stop_signal_name(signal)));
}

// A later signal: the panel ends at once, and its native gateway with it, killed without
// the waits of its stop (which may be under way: the two kills do not hurt each other).
void force_stop_for_signal(int signal) {
    say(fmt::format("[Panel] {} received again: ending at once; the gateway is killed, its stop not waited for",
                    platform::stop_signal_name(signal)));
    platform::kill_started_children();
    const auto mode = gateway::read_run_mode().value_or(gateway::RunMode::Native);
    if (mode == gateway::RunMode::Native) gateway::kill_gateway_at_once();
}

}  // namespace

void tell_pages_of_stop(App pages) {
    std::lock_guard lock(pages_mutex);
    pages_to_tell() = std::move(pages);
}

void end_panel_on_stop_signals() { platform::catch_stop_signals(stop_for_signal, force_stop_for_signal); }

}  // namespace kestrun::host
