#include "shell/watchdog.h"

#include <fmt/format.h>
#include <thread>

#include "base/text_format.h"
#include "platform/attached_child.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/proc_scan.h"
#include "platform/text.h"
#include "shell/process_roles.h"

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

WatchdogHooks WatchdogHooks::system(std::function<void()> forget_crash_session, fs::path private_runtime_dir) {
    WatchdogHooks hooks;
    hooks.own_pid = platform::current_process_id();
    hooks.log = watchdog_log;
    hooks.executable_path = platform::executable_path;
    hooks.run_child = platform::run_attached;
    hooks.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    hooks.forget_crash_session = std::move(forget_crash_session);
    hooks.private_runtime_dir = std::move(private_runtime_dir);
    return hooks;
}

void kill_residual_processes(const WatchdogHooks& hooks) {
    if (auto exe = hooks.executable_path(); exe && !exe->filename().empty()) {
        hooks.log(fmt::format("Killing residual '{}' processes (my pid={})",
                              platform::utf8_lossy(exe->filename().string()), hooks.own_pid));
        auto same_program = platform::executable_is(*exe);
        for (platform::ProcessId pid : platform::find_user_processes(same_program, hooks.own_pid)) {
            hooks.log(fmt::format("Killing residual Panel PID {}", pid));
            platform::kill_user_process(pid, same_program);
        }
    }
    // No folder given: no runtime processes to look for (an empty folder would take in
    // every program of the user).
    if (hooks.private_runtime_dir.empty()) return;
    auto in_runtime = platform::executable_inside(hooks.private_runtime_dir);
    for (platform::ProcessId pid : platform::find_user_processes(in_runtime, hooks.own_pid)) {
        hooks.log(fmt::format("Killing residual node PID {}", pid));
        platform::kill_user_process(pid, in_runtime);
    }
}

void run_watchdog(const fs::path& executable, const std::vector<std::string>& own_args, const WatchdogHooks& hooks) {
    const auto forwarded = forwarded_panel_args(own_args);
    std::vector<std::string> child_args{kRunSwitch};
    child_args.insert(child_args.end(), forwarded.begin(), forwarded.end());
    const auto exe_text = platform::utf8_lossy(executable.string());

    for (unsigned run = 1; run <= kMaxPanelRuns; ++run) {
        hooks.log(fmt::format("Starting Panel (attempt {})", run));
        if (run > 1) {
            kill_residual_processes(hooks);
            hooks.log("Restarting in 5 seconds...");
            hooks.pause(hooks.restart_pause);
        }
        hooks.log(fmt::format("Spawning: {} --run {}", exe_text, debug_list(forwarded)));
        auto outcome = hooks.run_child(executable, child_args);
        hooks.log(fmt::format("Child exited, status: {}",
                              outcome ? exit_status_text(*outcome) : fmt::format("error: {}", outcome.error())));
        if (!outcome) {
            hooks.log(fmt::format("Failed to spawn Panel: {}", outcome.error()));
            if (run == kMaxPanelRuns) {
                hooks.log("Max spawn failures reached, giving up");
                return;
            }
            continue;
        }
        if (outcome->success()) {
            hooks.log("Panel exited normally (code 0), watchdog exiting");
            return;
        }
        hooks.log(fmt::format("Panel crashed (exit: {}), crash count: {}/{}", exit_status_text(*outcome), run,
                              kMaxPanelRuns));
        if (run == kMaxPanelRuns) {
            hooks.log("Max crashes reached, giving up");
            hooks.forget_crash_session();
            return;
        }
    }
}

}  // namespace kestrun::shell
