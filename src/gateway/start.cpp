#include "base/ascii.h"
#include "gateway/start.h"

#include <fmt/format.h>

#include "config/ensure.h"
#include "config/service_token.h"
#include "gateway/desired_state.h"
#include "gateway/gateway_process.h"
#include "gateway/launch.h"
#include "gateway/run_mode.h"
#include "gateway/sandbox_services.h"
#include "gateway/sessions.h"
#include "gateway/start_cancel.h"
#include "gateway/start_install.h"
#include "gateway/start_log.h"
#include "gateway/status_events.h"
#include "gateway/stop.h"
#include "gateway/timings.h"
#include "gateway/token.h"
#include "gateway/tracked_gateway.h"
#include "install/paths.h"
#include "platform/files.h"
#include "platform/os_family.h"
#include "platform/paths.h"
#include "platform/port_owners.h"
#include "platform/proc_scan.h"
#include "platform/task_pool.h"
#include "shell/logs.h"
#include "shell/step_log.h"

namespace kestrun::gateway {

using namespace start_log;

namespace {

using Clock = std::chrono::steady_clock;

std::string optional_bool(std::optional<bool> value) {
    if (!value) return "None";
    return fmt::format("Some({})", yes_no(*value));
}

// A start that a stop cancelled: nothing more is done, nothing launched.
Result<std::string> cancelled(const App& app) {
    warn(app, "[Gateway] Start cancelled: a stop was requested");
    return fail(std::string(kStartCancelled));
}

std::string check_answers() {
    return fmt::format("files_ready={}, deps_installed={}, bundled_ready={}", yes_no(install::bundled_files_ready()),
                       yes_no(install::drumvale_dependencies_installed()), yes_no(install::bundled_install_complete()));
}

// --- step 2 --------------------------------------------------------------------------

void log_install_state(const App& app) {
    info(app, fmt::format("[StartupCheck] install_dir={}", install::path_text(install::app_data_dir())));
    info(app, "[StartupCheck] " + check_answers());
    if (auto wrapper = install::bundled_wrapper_path()) {
        log_exists(app, "[StartupCheck]", "wrapper", *wrapper);
    } else {
        log_exists(app, "[StartupCheck]", "wrapper", install::bundled_wrapper_file());
    }
    log_exists(app, "[StartupCheck]", "entry", entry_script());
    log_exists(app, "[StartupCheck]", "node", install::bundled_node_exe());
    log_exists(app, "[StartupCheck]", "node_modules", install::bundled_drumvale_dir() / "node_modules");
}

// --- step 5 --------------------------------------------------------------------------

// The step closes before the session clean-up, which logs on its own.
void configure(const App& app, const std::optional<std::string>& kestrun_token, StepLog& steps) {
    config::ensure_gateway_config(kestrun_token);
    const fs::path home = platform::home_dir().value_or(fs::path("."));
    const fs::path bootstrap = home / ".drumvale" / "workspace" / "BOOTSTRAP.md";
    if (platform::path_exists(bootstrap)) {
        info(app, "[Config] Removing BOOTSTRAP.md (Kestrun skips bootstrap ritual)");
        std::error_code ec;
        fs::remove(bootstrap, ec);
        if (ec) warn(app, fmt::format("[Config] Failed to remove BOOTSTRAP.md: {}", ec.message()));
    }
    steps.done(5);
    truncate_oversized_sessions(app);
    prune_cron_sessions(app);
    info(app, "[Gateway] Post-config state: " + check_answers());
}

// --- this panel's gateway, alive ----------------------------------------------------

// The gateway this panel launched, while that very process lives (a zombie does not, nor
// one killed or exited whose last threads are still ending): a start then leaves it be,
// whatever the port answers at that moment. Killing it would end every conversation it
// holds, the page would see a gateway it asked to run end, and a gateway slow to open its
// port would be replaced by every start (a port reading taken as it opens would make it a
// stranger). `answering`: it, or its group, holds the gateway port (the port-owner table
// says; the port itself is never asked). A restart (restart_gateway, the page's mode
// switch) stops it first, so its start finds none.
struct OwnGateway {
    TrackedGateway tracked;
    bool answering = false;
};

std::optional<OwnGateway> own_live_gateway() {
    auto tracked = live_tracked_gateway();
    // Killed or exited (0 too), its last threads still ending: nothing to wait for, the start
    // launches another (the old one's port is waited for as any holder's is).
    if (!tracked || platform::process_is_over(tracked->run.pid)) return std::nullopt;
    return OwnGateway{*tracked, tracked_gateway_listens_on(*tracked, kGatewayPort)};
}

// --- the two branches ------------------------------------------------------------------

Result<std::string> start_sandbox(const App& app, const std::optional<std::string>& kestrun_token,
                                  const StartTicket& ticket) {
    info(app, "[Gateway] Sandbox mode — starting QEMU VM");
    stop_gateway_processes(&app, ticket.stop_token());
    if (ticket.cancelled()) return cancelled(app);
    config::ensure_gateway_config(kestrun_token);
    register_gateway_secrets();  // what the machine's gateway prints is masked too
    auto vm = sandbox_services()->start_vm(kGatewayPort);
    if (!vm) return fail(fmt::format("Failed to start sandbox VM: {}", vm.error()));
    const auto timings = gateway_timings();
    const bool tcg = vm->accel == "tcg";
    const auto limit = tcg ? timings.sandbox_wait_tcg : timings.sandbox_wait;
    const auto limit_s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    std::string accel = vm->accel;
    if (!accel.empty()) accel[0] = ascii_upper_char(accel[0]);
    info(app, fmt::format("[Gateway] QEMU VM started, PID={}, accel={}, waiting up to {}s for gateway port...",
                          vm->pid ? fmt::format("Some({})", *vm->pid) : std::string("None"), accel, limit_s));
    const auto started = Clock::now();
    long long last_progress = 0;
    while (Clock::now() - started < limit) {
        bool open;
        {
            platform::BlockingSection blocking;
            open = platform::loopback_port_answers(kGatewayPort, timings.sandbox_connect);
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
        if (open) {
            qemu_debug_log(fmt::format("VM gateway port {} is ready after {}s", kGatewayPort, elapsed));
            if (!ticket.unless_cancelled([] { write_desired_state("running"); })) return cancelled(app);
            return std::string("Sandbox gateway started");
        }
        if (elapsed - last_progress > 29) {
            qemu_debug_log(fmt::format("Waiting for VM gateway port {}... ({}s / {}s)", kGatewayPort, elapsed, limit_s));
            last_progress = elapsed;
        }
        // The stop that cancels this start stops the machine once it has the control lock.
        if (!platform::wait_unless_stopped(timings.sandbox_pause, ticket.stop_token())) return cancelled(app);
    }
    qemu_debug_log(fmt::format("VM gateway port {} not ready after {}s", kGatewayPort, limit_s));
    warn(app, fmt::format("[Gateway] VM gateway port not ready after {}s — VM may still be booting", limit_s));
    // A machine whose gateway never answered is no started gateway.
    return fail(fmt::format("Sandbox gateway port {} not ready after {}s", kGatewayPort, limit_s));
}

// Steps 1 to 6 on the host; step 2 only logs and has no closing line. A stop recorded
// meanwhile ends it between two steps, or in the wait of step 1, 3 or 4 (where the error
// is then the cancellation's, whatever the step made of it).
Result<std::string> start_native(const App& app, const std::optional<std::string>& kestrun_token,
                                 const StartTicket& ticket, int restart_attempt) {
    StepLog steps("[Gateway]", 6, [&app](std::string_view line) { info(app, line); });
    steps.begin(1, "Stop existing processes");
    stop_gateway_processes(&app, ticket.stop_token());
    if (ticket.cancelled()) return cancelled(app);
    steps.done(1);

    steps.begin(2, "Check install state");
    log_install_state(app);

    steps.begin(3, "Auto-install resources");
    auto installed = auto_install(app, ticket.stop_token());
    if (ticket.cancelled()) return cancelled(app);
    TRY(installed);
    steps.done(3);

    steps.begin(4, "Install npm dependencies");
    auto dependencies = install_dependencies(app, ticket.stop_token());
    if (ticket.cancelled()) return cancelled(app);
    TRY(dependencies);
    steps.done(4);

    steps.begin(5, "Configure gateway (file I/O only)");
    configure(app, kestrun_token, steps);
    if (ticket.cancelled()) return cancelled(app);

    steps.begin(6, "Spawn gateway process");
    return spawn_gateway(app, steps, ticket, restart_attempt);
}

// The start proper, under the control lock, for a start (or restart) that began with
// `ticket`.
Result<std::string> start_with_ticket(const App& app, std::optional<bool> foreground,
                                      const std::optional<std::string>& kestrun_token, const StartTicket& ticket,
                                      int restart_attempt = 0) {
    info(app, fmt::format("start_gateway called, os={}, foreground={}", platform::os_name(platform::os_family()),
                          optional_bool(foreground)));
    if (ticket.cancelled()) return cancelled(app);
    info(app, check_answers());
    const auto mode = read_run_mode();
    if (mode && *mode == RunMode::Sandbox) return start_sandbox(app, kestrun_token, ticket);
    auto own = own_live_gateway();
    if (own && tracked_gateway_token_differs(own->tracked)) {
        // Started for another account than the configuration names now (a switch whose
        // restart never came): the six steps replace it, and the new one works as the files say.
        info(app, fmt::format("[Gateway] Gateway process {} was started with another service token than the "
                              "configuration holds; replacing it",
                              own->tracked.run.pid));
        own.reset();
    }
    if (own) {
        info(app, own->answering
                      ? fmt::format("[Gateway] Gateway process {} is already running; not launching another",
                                    own->tracked.run.pid)
                      : fmt::format("[Gateway] Gateway process {} is still starting; not launching another",
                                    own->tracked.run.pid));
        if (!ticket.unless_cancelled([] { write_desired_state("running"); })) return cancelled(app);
        return std::string("Gateway starting...");
    }
    return start_native(app, kestrun_token, ticket, restart_attempt);
}

}  // namespace

std::recursive_mutex& gateway_control_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::unique_lock<std::recursive_mutex> lock_gateway_control() {
    std::unique_lock lock(gateway_control_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) {
        platform::BlockingSection blocking;
        lock.lock();
    }
    return lock;
}

Result<std::string> start_gateway(const App& app, std::optional<bool> foreground,
                                  const std::optional<std::string>& kestrun_token, int restart_attempt) {
    // Before anything is written: a token too long to mask is never put in the files.
    TRY(config::take_service_token(kestrun_token));
    // Registered before the wait for the lock: a stop recorded meanwhile cancels it too.
    const StartTicket ticket;
    if (restart_attempt > 0) emit_gateway_status(app, gateway_restart_event(restart_attempt, kRestartAttemptLimit));
    auto lock = lock_gateway_control();
    auto started = start_with_ticket(app, foreground, kestrun_token, ticket, restart_attempt);
    // The auto-restart's last allowed start failed outright; one whose gateway was
    // launched gives up, if it must, when that gateway ends (launch.cpp).
    if (!started && started.error() != kStartCancelled && restart_attempt >= kRestartAttemptLimit) {
        emit_gateway_status(app, gateway_gave_up_event(restart_attempt, started.error()));
    }
    return started;
}

Result<std::string> restart_gateway(const App& app, const std::optional<std::string>& kestrun_token) {
    TRY(config::take_service_token(kestrun_token));  // refused before the stop
    const StartTicket ticket;
    auto lock = lock_gateway_control();
    if (ticket.cancelled()) return cancelled(app);
    stop_gateway();
    (void)platform::wait_unless_stopped(gateway_timings().restart_pause, ticket.stop_token());
    auto started = start_with_ticket(app, std::nullopt, kestrun_token, ticket);
    // The auto-restart acts only on "running": a failed restart stays its business. A
    // restart that a stop cancelled leaves the stop's "stopped".
    if (!started) (void)ticket.unless_cancelled([] { write_desired_state("running"); });
    return started;
}

}  // namespace kestrun::gateway
