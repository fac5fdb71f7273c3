#include "gateway/launch.h"

#include <fstream>
#include <thread>

#include <fmt/format.h>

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
#include "platform/text.h"
#include "shell/logs.h"

namespace kestrun::gateway {

using namespace start_log;

namespace {

constexpr uintmax_t kLogTrimAbove = 102400;
constexpr uintmax_t kLogKeep = 81920;

// The product's texts.
constexpr const char* kPortHeld = "端口 18789 被其他程序占用，无法启动 Gateway。请关闭占用端口的程序后重试。";
constexpr const char* kNotInstalled = "Drumvale 未安装。请重新安装 Panel 或手动安装 Drumvale。";

// The gateway's log when it reads as UTF-8 text; nothing otherwise.
std::optional<std::string> read_log_text(const fs::path& log) {
    auto bytes = platform::read_file(log);
    if (!bytes || platform::utf8_lossy(*bytes) != *bytes) return std::nullopt;
    return std::move(*bytes);
}

// Tells the interface that the launched gateway ended, with its last lines of output.
void report_exit(const App& app, platform::ProcessId pid, const platform::ExitStatus& exit,
                 const std::optional<std::string>& log_text) {
    const bool stopped = read_desired_state() == "stopped";
    app.emit(kGatewayStatusEvent, gateway_exit_event(pid, exit, stopped, log_text ? tail_lines(*log_text, kExitTailLines)
                                                                             : std::vector<std::string>{}));
}

// Looks at the launched gateway once, after the spawn-check delay, then stays with it
// only to collect its exit status, so no zombie is left behind.
void check_spawned_gateway(App app, fs::path log, platform::Child child, platform::ProcessId pid) {
    const auto timings = gateway_timings();
    std::this_thread::sleep_for(timings.spawn_check_delay);
    (void)read_gateway_token();  // registers the token, masked in the log lines below
    const auto looked = child.wait_for(std::chrono::milliseconds(0));
    bool reaped = false;
    if (!looked) {
        warn(app, fmt::format("[Spawn] Could not check gateway process {}: {}", pid, looked.error()));
        reaped = true;  // not ours to wait for any more
    } else if (*looked) {
        reaped = true;
        const auto& exit = **looked;
        error(app, fmt::format("[Spawn] Gateway process {} EXITED after 3s with status: {}", pid, exit.describe()));
        // The whole log (trimmed before each launch): it says why the gateway ended.
        const auto text = read_log_text(log);
        if (text) error(app, fmt::format("[Spawn] Gateway log content:\n{}", *text));
        report_exit(app, pid, exit, text);
    } else {
        info(app, fmt::format("[Spawn] Gateway process {} still running after 3s ✓", pid));
        if (auto text = read_log_text(log)) {
            const auto tail = last_lines(*text, 10);
            if (!tail.empty()) info(app, fmt::format("[Spawn] Gateway log (last 10 lines):\n{}", tail));
        }
    }
    if (platform::loopback_port_answers(kGatewayPort, timings.spawn_check_probe)) {
        info(app, "[Spawn] Port 18789 listening ✓");
    } else {
        warn(app, "[Spawn] Port 18789 NOT listening after 3s");
    }
    if (!reaped) report_exit(app, pid, child.wait(), read_log_text(log));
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

Result<std::string> spawn_gateway(const App& app, StepLog& steps, const StartTicket& ticket) {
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
    app.emit(kGatewayStatusEvent, gateway_started_event(pid));
    std::thread(check_spawned_gateway, app, command.log_file.value_or(gateway_log_path()), std::move(*child), pid).detach();
    return std::string("Gateway starting...");
}

}  // namespace kestrun::gateway
