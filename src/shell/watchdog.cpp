#include "shell/watchdog.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <thread>

#include "base/text_format.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/proc_scan.h"
#include "platform/stop_signals.h"
#include "platform/text.h"
#include "shell/page_key.h"
#include "shell/process_roles.h"
#include "shell/settings.h"

namespace kestrun::shell {

std::string format_watchdog_line(std::chrono::system_clock::time_point when, std::string_view message) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    return fmt::format("[{}] {}\n", seconds < 0 ? 0 : seconds, message);
}

void watchdog_log(std::string_view message) {
    auto dir = platform::user_temp_dir();
    if (!dir) return;
    (void)platform::append_to_file(*dir / kWatchdogLogName, format_watchdog_line(std::chrono::system_clock::now(), message));
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(platform::utf8_lossy(items[i]));
    }
    return out + "]";
}

std::string exit_code_text(int32_t code) {
    if (code < 0) return fmt::format("exit code: 0x{:x}", static_cast<uint32_t>(code));
    return fmt::format("exit code: {}", code);
}

std::string exit_status_text(const platform::ExitStatus& status) {
    if (status.code) return exit_code_text(*status.code);
    return fmt::format("signal: {}", status.signal);
}

WatchdogHooks WatchdogHooks::system(std::function<void()> forget_crash_session,
                                    std::function<std::optional<RecordedGateway>()> recorded_gateway,
                                    fs::path private_node) {
    WatchdogHooks hooks;
    hooks.own_pid = platform::current_process_id();
    hooks.log = watchdog_log;
    hooks.run_child = platform::run_attached;
    hooks.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    hooks.forget_crash_session = std::move(forget_crash_session);
    hooks.say = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stderr);
    };
    auto dir = platform::user_temp_dir();
    hooks.log_place = dir ? (*dir / kWatchdogLogName).string() : std::string("(no private temporary folder)");
    hooks.restart_pause = watchdog_restart_pause();
    if (dir) hooks.served_port_file = *dir / fmt::format("kestrun-watchdog-{}.port", hooks.own_pid);
    if (dir) hooks.started_children_file = *dir / fmt::format("kestrun-watchdog-{}.children", hooks.own_pid);
    hooks.recorded_gateway = std::move(recorded_gateway);
    hooks.private_node = std::move(private_node);
    hooks.end_by_signal = [](int signal) { platform::end_by_signal(signal); };
    return hooks;
}

std::chrono::milliseconds watchdog_restart_pause() {
    return settings::milliseconds("WATCHDOG_RESTART_PAUSE_MS");
}

namespace {

bool serves_its_page(const std::vector<std::string>& args) {
    return std::ranges::any_of(args, [](const std::string& a) { return serve_ui_arg(a).has_value(); });
}

// The terminal's line when the watchdog gives up; the log says the rest.
void say_giving_up(const WatchdogHooks& hooks, std::string_view why) {
    if (!hooks.say) return;
    hooks.say(fmt::format("[Watchdog] Giving up after {} runs: {}; the panel is not started again. "
                          "What happened is in {}",
                          kMaxPanelRuns, why, hooks.log_place));
}

// A process that forks while its group is being killed adds a member; a few rounds
// find those too.
constexpr int kGroupRounds = 3;

// `whose`: "Panel" for the panel's own group, else what the log names the group's members.
void kill_left_group(const WatchdogHooks& hooks, platform::ProcessId group, std::string_view whose) {
    if (group <= 0) return;
    for (int round = 0; round < kGroupRounds; ++round) {
        const auto members = platform::find_group_processes(group);
        if (members.empty()) return;
        for (platform::ProcessId pid : members) {
            if (pid == hooks.own_pid) continue;
            hooks.log(fmt::format("Killing residual {} PID {}", whose, pid));
            platform::kill_group_process(pid, group);
        }
    }
}

// The groups of the programs the panel started and still waited for, as it kept them.
void kill_started_groups(const WatchdogHooks& hooks) {
    if (hooks.started_children_file.empty()) return;
    for (platform::ProcessId group : platform::read_started_children(hooks.started_children_file)) {
        kill_left_group(hooks, group, fmt::format("started program (group {})", group));
    }
}

// The recorded gateway, when it is the one `panel` launched and it still runs. The record
// is the user's one file, whichever panel wrote it last: its launcher says whose gateway
// it is, and the launch time keeps an id the system gave again from passing for it.
std::optional<platform::ProcessRun> gateway_left_by(const WatchdogHooks& hooks, const EndedPanel& panel) {
    if (!hooks.recorded_gateway || hooks.private_node.empty() || panel.pid <= 0) return std::nullopt;
    auto recorded = hooks.recorded_gateway();
    if (!recorded || recorded->launcher != panel.pid) return std::nullopt;
    // The record holds milliseconds.
    if (recorded->launched < std::chrono::floor<std::chrono::milliseconds>(panel.started)) return std::nullopt;
    if (platform::process_run(recorded->run.pid) != recorded->run) return std::nullopt;
    auto exe = platform::process_executable(recorded->run.pid);
    if (!exe || !platform::executable_is(hooks.private_node)(*exe)) return std::nullopt;
    return recorded->run;
}

}  // namespace

void kill_residual_processes(const WatchdogHooks& hooks, const EndedPanel& panel) {
    const auto whose = panel.pid > 0 ? fmt::format("panel PID {}", panel.pid) : std::string("the panel");
    hooks.log(fmt::format("Cleaning up after {}: its process group, the programs it started, and its own gateway if "
                          "that still runs (my pid={})",
                          whose, hooks.own_pid));
    kill_left_group(hooks, panel.group, "Panel");
    kill_started_groups(hooks);
    if (auto gateway = gateway_left_by(hooks, panel)) {
        hooks.log(fmt::format("Killing residual node PID {}", gateway->pid));
        platform::kill_process_run(*gateway);
    }
}

namespace {

// How the supervising ends: the exit code, or the signal the watchdog ends by.
struct WatchdogEnd {
    int code = 0;
    int signal = 0;
};

// The stop signal that ended the panel: it died of it, or ended with 128 + its number
// (as a panel that cannot raise it ends); 0 for any other end.
int stop_signal_of(const platform::ExitStatus& status) {
    if (platform::is_stop_signal(status.signal)) return status.signal;
    if (status.code && *status.code > 128 && platform::is_stop_signal(*status.code - 128)) return *status.code - 128;
    return 0;
}

// A signal asked the panel to stop: it is not started again, and what it left is ended.
WatchdogEnd stopped_by_signal(const WatchdogHooks& hooks, const EndedPanel& panel,
                              const platform::AttachedExit& outcome) {
    if (outcome.passed_on != 0) {
        hooks.log(fmt::format("Watchdog received {}, passed it on to the panel ({}); watchdog exiting",
                              platform::stop_signal_name(outcome.passed_on), exit_status_text(outcome.status)));
        kill_residual_processes(hooks, panel);
        return WatchdogEnd{128 + outcome.passed_on, outcome.passed_on};
    }
    const int signal = stop_signal_of(outcome.status);
    hooks.log(fmt::format("Panel stopped by {} ({}), watchdog exiting", platform::stop_signal_name(signal),
                          exit_status_text(outcome.status)));
    kill_residual_processes(hooks, panel);
    return WatchdogEnd{128 + signal};
}

// The five runs; answers how the watchdog ends.
WatchdogEnd supervise(const fs::path& executable, const std::vector<std::string>& forwarded,
                      const WatchdogHooks& hooks) {
    std::vector<std::string> child_args{kRunSwitch};
    child_args.insert(child_args.end(), forwarded.begin(), forwarded.end());
    const auto exe_text = platform::utf8_lossy(executable.string());
    std::optional<EndedPanel> last;  // the previous run's panel, when it ran
    for (unsigned run = 1; run <= kMaxPanelRuns; ++run) {
        hooks.log(fmt::format("Starting Panel (attempt {})", run));
        if (run > 1) {
            if (last) kill_residual_processes(hooks, *last);
            hooks.log("Restarting in 5 seconds...");
            hooks.pause(hooks.restart_pause);
        }
        // What an earlier run started was ended above; this run keeps its own anew.
        if (!hooks.started_children_file.empty()) (void)platform::remove_file(hooks.started_children_file);
        hooks.log(fmt::format("Spawning: {} --run {}", exe_text, debug_list(forwarded)));
        const auto started = hooks.now();
        auto outcome = hooks.run_child(executable, child_args);
        hooks.log(fmt::format("Child exited, status: {}",
                              outcome ? exit_status_text(outcome->status) : fmt::format("error: {}", outcome.error())));
        if (!outcome) {
            last.reset();
            hooks.log(fmt::format("Failed to spawn Panel: {}", outcome.error()));
            if (run == kMaxPanelRuns) {
                hooks.log("Max spawn failures reached, giving up");
                say_giving_up(hooks, fmt::format("the panel could not be started ({})", outcome.error()));
                return {kPanelCannotBeSpawnedExit};
            }
            continue;
        }
        last = EndedPanel{outcome->group, started, outcome->pid};
        const auto& status = outcome->status;
        if (outcome->passed_on != 0 || stop_signal_of(status) != 0) return stopped_by_signal(hooks, *last, *outcome);
        if (status.success()) {
            hooks.log("Panel exited normally (code 0), watchdog exiting");
            return {0};
        }
        if (status.code == kCannotStartHereExit) {
            // Its reason is in this log already and on stderr: a rerun would fail alike.
            hooks.log(fmt::format("Panel cannot start here ({}), watchdog exiting", exit_status_text(status)));
            return {kCannotStartHereExit};
        }
        if (status.code == kUsageExit) {
            // It refused its command line (a --serve-ui address that is no loopback one): a
            // rerun would refuse it alike.
            hooks.log(fmt::format("Panel refused its command line ({}), watchdog exiting", exit_status_text(status)));
            return {kUsageExit};
        }
        if (status.code == kAnotherPanelRunsExit) {
            // It handed over to the user's running panel and said so on stderr: a rerun
            // would find that panel again.
            hooks.log(fmt::format("Another panel runs ({}), watchdog exiting", exit_status_text(status)));
            return {kAnotherPanelRunsExit};
        }
        hooks.log(fmt::format("Panel crashed (exit: {}), crash count: {}/{}", exit_status_text(status), run,
                              kMaxPanelRuns));
        if (run == kMaxPanelRuns) {
            hooks.log("Max crashes reached, giving up");
            hooks.forget_crash_session();
            say_giving_up(hooks, fmt::format("the panel crashed on the last ({})", exit_status_text(status)));
            return {kPanelKeptCrashingExit};
        }
    }
    return {0};
}

}  // namespace

int run_watchdog(const fs::path& executable, const std::vector<std::string>& own_args, const WatchdogHooks& hooks) {
    const auto forwarded = forwarded_panel_args(own_args);
    const bool serving = serves_its_page(forwarded);
    // One page key and one served-port file for every run: the page of a run that crashed
    // goes on with the next, at the same address.
    if (serving) platform::set_env(kPageKeyVariable, new_page_key());
    const bool names_port_file = serving && !hooks.served_port_file.empty();
    if (names_port_file) {
        (void)platform::remove_file(hooks.served_port_file);  // a watchdog before us with our id
        platform::set_env(kServedPortFileVariable, hooks.served_port_file.string());
    }
    if (!hooks.started_children_file.empty())
        platform::set_env(kStartedChildrenFileVariable, hooks.started_children_file.string());
    const auto end = supervise(executable, forwarded, hooks);
    if (names_port_file) (void)platform::remove_file(hooks.served_port_file);
    if (!hooks.started_children_file.empty()) (void)platform::remove_file(hooks.started_children_file);
    if (end.signal != 0 && hooks.end_by_signal) hooks.end_by_signal(end.signal);
    return end.code;
}

}  // namespace kestrun::shell
