#include "gateway/stop.h"

#include <fmt/format.h>

#include <functional>

#include "base/text_format.h"
#include "gateway/desired_state.h"
#include "gateway/gateway_process.h"
#include "gateway/run_mode.h"
#include "gateway/sandbox_services.h"
#include "gateway/start.h"
#include "gateway/start_cancel.h"
#include "gateway/status_events.h"
#include "gateway/timings.h"
#include "platform/os_family.h"
#include "platform/paths.h"
#include "platform/port_owners.h"
#include "platform/task_pool.h"
#include "platform/text.h"
#include "shell/logs.h"

namespace kestrun::gateway {

namespace {

void sleep_blocking(std::chrono::milliseconds wait, const std::stop_token& stop) {
    (void)platform::wait_unless_stopped(wait, stop);
}

// The words of the stop's log lines that name the system's tools: on Windows the product's
// texts (netstat, taskkill /T); elsewhere what the platform does in their place (the
// listeners read from /proc/net, SIGKILL to the process, its descendants and its group).
struct ToolWords {
    std::string_view tree_kill;       // how a process is killed with what it started
    std::string_view listing;         // what lists a port's listeners
    std::string_view listing_failed;  // that listing failing
    std::string_view kill;            // the kill, before "PID {}"
    std::string_view killed;          // a kill that succeeded, after "PID {}"
};
constexpr ToolWords kWindowsToolWords{"with /T tree kill", "netstat", "netstat command failed", "taskkill",
                                      ": exit=exit code: 0"};
constexpr ToolWords kLinuxToolWords{"with its process group", "/proc/net/tcp and tcp6", "reading /proc/net failed",
                                    "SIGKILL", ": killed with its process group"};

const ToolWords& tool_words() {
    return platform::os_family() == platform::OsFamily::Windows ? kWindowsToolWords : kLinuxToolWords;
}

}  // namespace

fs::path gateway_lock_dir() {
    if (auto temp = platform::user_temp_dir()) return *temp / "drumvale";
    return fs::path("/nonexistent/drumvale");
}

void remove_gateway_lock_files() {
    const auto dir = gateway_lock_dir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = platform::utf8_lossy(it->path().filename().string());
        if (name.starts_with("gateway.") && name.ends_with(".lock")) {
            std::error_code removed;
            fs::remove(it->path(), removed);
        }
    }
}

namespace {

using Log = std::function<void(const std::string&)>;

// The kills of a stop: the gateway the panel launched and the gateways on both ports,
// each with its tree. True when one was attempted.
bool kill_gateway_processes(const Log& log) {
    const auto& words = tool_words();
    bool attempted = false;
    // The gateway the panel launched, listening yet or not (a slow one is still starting).
    if (auto tracked = live_tracked_gateway()) {
        log(fmt::format("[StopGateway] Killing launched gateway PID {} ({})", tracked->run.pid, words.tree_kill));
        attempted = true;
        note_gateway_ended_by_panel(tracked->run.pid);
        if (!platform::kill_process_run(tracked->run)) {
            log(fmt::format("[StopGateway] launched gateway PID {} was already gone", tracked->run.pid));
        }
    }
    forget_tracked_gateway();
    for (uint16_t port : {kGatewayPort, kGatewaySecondPort}) {
        log(fmt::format("[StopGateway] Checking port {} via {}", port, words.listing));
        auto owners = platform::listening_owners(port);
        if (!owners) {
            log(fmt::format("[StopGateway] {} for port {}: {}", words.listing_failed, port, owners.error()));
            continue;
        }
        for (platform::ProcessId pid : *owners) {
            // Only a gateway is ended; any other program keeps its port (and the start
            // then reports the port as taken).
            if (!is_gateway_process(pid)) {
                log(fmt::format("[StopGateway] Port {} is held by PID {} ({}), which is not a gateway: left alone", port,
                                pid, describe_process(pid)));
                continue;
            }
            log(fmt::format("[StopGateway] Killing PID {} on port {} ({})", pid, port, words.tree_kill));
            attempted = true;
            note_gateway_ended_by_panel(pid);
            if (auto killed = platform::kill_process_tree(pid); killed) {
                log(fmt::format("[StopGateway] {} PID {}{}", words.kill, pid, words.killed));
            } else {
                log(fmt::format("[StopGateway] {} PID {} failed: {}", words.kill, pid, killed.error()));
            }
        }
    }
    return attempted;
}

}  // namespace

void stop_gateway_processes(const App* app, std::stop_token stop) {
    auto log = [app](const std::string& message) {
        if (app) {
            gateway_log(*app, "info", message);
        } else {
            debug_log(message);
        }
    };
    const auto timings = gateway_timings();
    const auto& words = tool_words();
    const auto started = std::chrono::steady_clock::now();
    if (!kill_gateway_processes(log)) {
        log("[StopGateway] No process found on gateway ports");
    } else {
        sleep_blocking(timings.stop_settle, stop);
        if (platform::loopback_port_answers(kGatewayPort, timings.stop_probe)) {
            log(fmt::format("[StopGateway] WARNING: port 18789 still occupied after {}", words.kill));
        } else {
            log(fmt::format("[StopGateway] Port 18789 confirmed free after {} ✓", words.kill));
        }
    }
    log(fmt::format("[StopGateway] Port check done in {}", elapsed_since(started)));
    log("[StopGateway] Waiting 1s for file handles to release...");
    sleep_blocking(timings.stop_release, stop);
    log("[StopGateway] Wait done");
    log("[StopGateway] Cleaning up lock files...");
    remove_gateway_lock_files();
    log(fmt::format("[StopGateway] All cleanup complete in {}",
                    elapsed_since(started)));
}

std::string stop_gateway() {
    // Recorded before anything is stopped: the interface's auto-restart starts a gateway
    // whose port is dead while the desired state says "running", and a stop takes a
    // second or more after its kills.
    write_desired_state("stopped");
    auto mode = read_run_mode();
    if (mode && *mode == RunMode::Sandbox) {
        sandbox_services()->stop_vm();
    } else {
        stop_gateway_processes(nullptr);
    }
    return "Gateway stopped";
}

std::string stop_gateway_command() {
    record_gateway_stop();
    auto lock = lock_gateway_control();
    return stop_gateway();
}

void kill_gateway_at_once() {
    record_gateway_stop();
    write_desired_state("stopped");
    (void)kill_gateway_processes([](const std::string& message) { debug_log(message); });
}

}  // namespace kestrun::gateway
