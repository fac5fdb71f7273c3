#include "gateway/launch.h"

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gateway/cli_logs.h"
#include "gateway/desired_state.h"
#include "gateway/gateway_process.h"
#include "gateway/start_log.h"
#include "gateway/status_events.h"
#include "gateway/stop.h"
#include "gateway/timings.h"
#include "gateway/token.h"
#include "install/paths.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/port_owners.h"
#include "platform/process.h"
#include "shell/logs.h"
#include "shell/secrets.h"

namespace kestrun::gateway {

using namespace start_log;

namespace {

constexpr uintmax_t kLogTrimAbove = 102400;
constexpr uintmax_t kLogKeep = 81920;

// The product's texts.
constexpr const char* kPortHeld = "端口 18789 被其他程序占用，无法启动 Gateway。请关闭占用端口的程序后重试。";
constexpr const char* kNotInstalled = "Drumvale 未安装。请重新安装 Panel 或手动安装 Drumvale。";

// The gateway log's last `count` lines (every line when it is kAllLines) as
// `read_masked_log_lines` answers them (masked, within its bounds of bytes, a long line's
// end kept), joined by line feeds; nothing when the log cannot be read. Output that is not
// UTF-8 (binary bytes, a character cut off by the gateway's end) is shown with each invalid
// sequence as U+FFFD, after the masking: a bad byte costs only itself, never the lines
// around it. The rest of the log, however long the gateway ran or the line it wrote, is
// never read.
constexpr uint64_t kAllLines = UINT64_MAX;
std::optional<std::string> read_masked_tail(const fs::path& log, uint64_t count) {
    auto file = platform::File::open_for_reading(log, platform::Links::Follow);
    if (!file) return std::nullopt;
    const auto lines = read_masked_log_lines(*file, count, InvalidBytes::Replaced);
    if (!lines) return std::nullopt;
    return fmt::format("{}", fmt::join(*lines, "\n"));
}

// Tells the interface that the launched gateway ended, with its last lines of output.
void report_exit(const App& app, platform::ProcessId pid, const platform::ExitStatus& exit, const fs::path& log) {
    // Ended by the panel (a stop, a restart): never told as an end of its own. Else the
    // desired state says whether a stop was asked for.
    const bool stopped = take_gateway_ended_by_panel(pid) || read_desired_state() == "stopped";
    const auto tail = read_masked_tail(log, kExitTailLines);
    emit_gateway_status(app, gateway_exit_event(pid, exit, stopped,
                                                tail ? tail_lines(*tail, kExitTailLines) : std::vector<std::string>{}));
}

using Clock = std::chrono::steady_clock;

// What the supervision has seen of the launched gateway so far.
struct Watch {
    bool ready = false;
    std::optional<platform::ExitStatus> exit;
    std::optional<std::string> lost;  // why it cannot be waited for any more
};

// Stays with the launched gateway until `until`, its exit or a failed wait. Until the
// port answers it is probed between waits of `ready_poll`; the first answer is the
// "ready" event. The waits end at once when the process ends, so an exit is told as it
// happens.
void watch_gateway(const App& app, platform::Child& child, platform::ProcessId pid, Clock::time_point until,
                   Watch& watch) {
    const auto timings = gateway_timings();
    while (!watch.exit && !watch.lost) {
        if (!watch.ready && platform::loopback_port_answers(kGatewayPort, timings.spawn_check_probe)) {
            watch.ready = true;
            emit_gateway_status(app, gateway_ready_event(pid));
        }
        const auto now = Clock::now();
        if (now >= until) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        if (!watch.ready) left = std::min(left, timings.ready_poll);
        auto looked = child.wait_for(std::max(left, std::chrono::milliseconds(1)));
        if (!looked) watch.lost = looked.error();
        else if (*looked) watch.exit = **looked;
    }
}

// The supervision of a launched gateway: the "ready" event once it answers, the look
// after the spawn-check delay, and its end, told at once with its last lines (so no
// zombie is left behind either). The auto-restart's last allowed start gives up when
// its gateway ends before it ever answered.
void supervise_gateway(App app, fs::path log, platform::Child child, platform::ProcessId pid, int restart_attempt) {
    const auto timings = gateway_timings();
    const auto launched = Clock::now();
    Watch watch;
    watch_gateway(app, child, pid, launched + timings.spawn_check_delay, watch);
    if (watch.exit) report_exit(app, pid, *watch.exit, log);
    std::this_thread::sleep_until(launched + timings.spawn_check_delay);

    if (watch.lost) {
        warn(app, fmt::format("[Spawn] Could not check gateway process {}: {}", pid, *watch.lost));
    } else if (watch.exit) {
        error(app, fmt::format("[Spawn] Gateway process {} EXITED after 3s with status: {}", pid, watch.exit->describe()));
        // The whole log (trimmed before each launch; its end within the reads' bounds): it
        // says why the gateway ended.
        if (const auto text = read_masked_tail(log, kAllLines)) {
            error(app, fmt::format("[Spawn] Gateway log content:\n{}", *text));
        }
    } else {
        info(app, fmt::format("[Spawn] Gateway process {} still running after 3s ✓", pid));
        if (const auto text = read_masked_tail(log, 10)) {
            const auto tail = last_lines(*text, 10);
            if (!tail.empty()) info(app, fmt::format("[Spawn] Gateway log (last 10 lines):\n{}", tail));
        }
    }
    if (platform::loopback_port_answers(kGatewayPort, timings.spawn_check_probe)) {
        info(app, "[Spawn] Port 18789 listening ✓");
    } else {
        warn(app, "[Spawn] Port 18789 NOT listening after 3s");
    }
    if (watch.exit || watch.lost) {
        if (watch.exit && !watch.ready && restart_attempt >= kRestartAttemptLimit) {
            emit_gateway_status(app, gateway_gave_up_event(restart_attempt, exit_reason(*watch.exit)));
        }
        return;
    }

    // Still running: it may answer within the start's grace; then only its end is awaited.
    if (!watch.ready) watch_gateway(app, child, pid, launched + timings.start_grace, watch);
    if (watch.lost) return;
    if (!watch.exit) watch.exit = child.wait();
    report_exit(app, pid, *watch.exit, log);
    if (!watch.ready && restart_attempt >= kRestartAttemptLimit) {
        emit_gateway_status(app, gateway_gave_up_event(restart_attempt, exit_reason(*watch.exit)));
    }
}

// What the gateway start runs from.
struct Installed {
    fs::path node = install::bundled_node_exe();
    fs::path entry = entry_script();
    fs::path package = install::bundled_drumvale_dir();
};

// The launcher named in the log and run when the direct launch is not possible: the
// bundled wrapper, else a drumvale on the search path; the direct launch needs none.
Result<std::string> find_launcher(const App& app, const Installed& installed, bool direct,
                                  const std::string& own_path) {
    if (auto wrapper = install::bundled_wrapper_path()) {
        info(app, fmt::format("[Spawn] Using bundled wrapper: {}", install::path_text(*wrapper)));
        return install::path_text(*wrapper);
    }
    info(app, "[Spawn] No bundled wrapper, checking system drumvale...");
    if (platform::find_program("drumvale", own_path)) {
        info(app, "[Spawn] Using system drumvale");
        return std::string("drumvale");
    }
    if (!direct) {
        error(app, "[Spawn] No drumvale found (bundled or system)");
        return fail(kNotInstalled);
    }
    return install::path_text(installed.node);
}

// The direct launch: node on the entry script in the package folder, its output appended
// to the gateway log, trimmed first.
Status prepare_direct_launch(const App& app, platform::Command& command, const Installed& installed,
                             const std::string& own_path) {
    info(app, fmt::format("[Spawn] Spawning: {} --unhandled-rejections=warn {} gateway run --force",
                          install::path_text(installed.node), install::path_text(installed.entry)));
    const fs::path log = gateway_log_path();
    info(app, fmt::format("[Spawn] Gateway log: {}", install::path_text(log)));
    trim_gateway_log(log);
    if (auto opened = platform::File::create(log, platform::Creation::Append, platform::kPrivateFile); !opened) {
        return fail(fmt::format("Failed to open gateway log: {}", platform::os_error_text(opened.error().value())));
    }
    command.program = install::path_text(installed.node);
    const fs::path hide_console = installed.package / "windows-hide-console.cjs";
    command.args = gateway_launch_args(
        installed.entry, platform::path_exists(hide_console) ? std::optional(hide_console) : std::nullopt);
    command.cwd = installed.package;
    command.set_env("PATH", install::path_text(installed.node.parent_path()) + ":" + own_path);
    command.log_file = log;
    return {};
}

}  // namespace

fs::path gateway_log_path() {
    // Never the shared temporary folder: the log carries what the gateway prints.
    auto folder = log_folder();
    return (folder ? *folder : fs::path("/nonexistent")) / "drumvale-gateway.log";
}

void trim_gateway_log(const fs::path& log) { trim_log_file(log, kLogTrimAbove, kLogKeep); }

std::vector<std::string> gateway_launch_args(const fs::path& entry, const std::optional<fs::path>& hide_console) {
    std::vector<std::string> args{"--max-old-space-size=3072"};
    if (hide_console) {
        args.push_back("--require");
        args.push_back(install::path_text(*hide_console));
    }
    for (std::string word : {std::string("--unhandled-rejections=warn"), install::path_text(entry),
                             std::string("gateway"), std::string("run"), std::string("--force")})
        args.push_back(std::move(word));
    return args;
}

Result<std::string> spawn_gateway(const App& app, StepLog& steps, const StartTicket& ticket, int restart_attempt) {
    if (platform::loopback_port_answers(kGatewayPort, gateway_timings().start_port_probe)) {
        error(app, "[Spawn] Port 18789 still occupied after stop");
        return fail(kPortHeld);
    }
    const Installed installed;
    const bool direct = platform::path_exists(installed.node) && platform::path_exists(installed.entry);
    const std::string own_path = platform::env("PATH").value_or("");
    const std::string launcher = TRY(find_launcher(app, installed, direct, own_path));
    info(app, fmt::format("[Spawn] wrapper_path={}", launcher));
    log_exists(app, "[Spawn]", "node_exe", installed.node);
    log_exists(app, "[Spawn]", "entry_js", installed.entry);
    log_exists(app, "[Spawn]", "drumvale_dir", installed.package);

    // What the gateway may print of its configuration is masked in every log and event
    // from its first line on, tokens configured since the panel started included.
    register_gateway_secrets();
    platform::Command command;
    command.detached = true;
    if (auto temp = platform::user_temp_dir()) command.set_env("TMPDIR", temp->string());
    if (direct) {
        TRY(prepare_direct_launch(app, command, installed, own_path));
    } else {
        info(app, fmt::format("[Spawn] Spawning: {} gateway run --force", launcher));
        command.program = launcher;
        command.args = {"gateway", "run", "--force"};
        command.out = platform::Stream::Null;
        command.err = platform::Stream::Null;
    }
    // The launch and its records, in one piece against a stop: either the stop was
    // recorded first and nothing starts, or it comes after and finds this gateway recorded.
    Result<platform::Child> child = fail("not launched");
    bool tracked = false;
    const bool launched = ticket.unless_cancelled([&] {
        child = platform::spawn(command);
        if (!child) return;
        forget_gateway_ended_by_panel(child->pid());
        // The stop ends this process even before it listens, and a start meanwhile reuses it.
        tracked = track_gateway(child->pid());
        write_desired_state("running");
    });
    if (!launched) {
        warn(app, "[Spawn] A stop was recorded: the gateway is not launched");
        return fail(std::string(kStartCancelled));
    }
    if (!child) {
        error(app, fmt::format("[Spawn] Failed to spawn gateway: {}", child.error()));
        return fail(fmt::format("Failed to start gateway: {}", child.error()));
    }
    const platform::ProcessId pid = child->pid();
    info(app, fmt::format("[Spawn] Gateway process spawned OK! pid={}, took {}", pid, steps.elapsed()));
    if (!tracked) warn(app, fmt::format("[Spawn] Could not record gateway process {}", pid));
    steps.complete(fmt::format("Gateway starting (pid={})", pid));
    emit_gateway_status(app, gateway_started_event(pid));
    std::thread(supervise_gateway, app, command.log_file.value_or(gateway_log_path()), std::move(*child), pid,
                restart_attempt)
        .detach();
    return std::string("Gateway starting...");
}

}  // namespace kestrun::gateway
