/*
 * Starts outside programs and waits for them in three ways that differ in what can cut the wait
 * short: a stop request, a time limit, or both. Each spawns the child, waits for its captured
 * output and, when that does not come, kills the child's tree before answering with an error. A
 * child that ends with a failing status still counts as a finished run; command_output is what
 * turns that status into an error.
 */
#include "shell/runners.h"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/text.h"
#include "shell/logs.h"

namespace kestrun {

Command hidden_command(std::string program) {
    Command command;
    command.program = std::move(program);
    // LC_ALL outranks LANG and the other LC_ variables; gettext can still follow LANGUAGE under
    // C.UTF-8, so that is set too.
    command.set_env("LC_ALL", std::string(kChildLocale)).set_env("LANGUAGE", "C");
    return command;
}

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait that can be stopped looks at its stop token.
constexpr auto kStopLook = std::chrono::milliseconds(50);

}  // namespace

ChildWaitEnd wait_child(platform::Child& child, std::optional<Clock::time_point> deadline, const std::stop_token& stop,
                        std::optional<Captured>& captured, platform::CaptureCap cap) {
    // A token without a stop source can never fire, so one wait up to the deadline replaces the 50
    // ms slices.
    if (!stop.stop_possible()) {
        captured = child.wait_captured(deadline, cap);
        return captured ? ChildWaitEnd::Done : ChildWaitEnd::Deadline;
    }
    while (true) {
        if (stop.stop_requested()) return ChildWaitEnd::Stopped;
        auto until = Clock::now() + kStopLook;
        // The last slice is cut at the deadline: with 20 ms left it waits 20 ms, not 50.
        if (deadline && *deadline < until) until = *deadline;
        captured = child.wait_captured(until, cap);
        if (captured) return ChildWaitEnd::Done;
        // Looked at after the wait, so output that arrives in the last slice is Done, and a
        // deadline already past still gives the child one look.
        if (deadline && Clock::now() >= *deadline) return ChildWaitEnd::Deadline;
    }
}

Result<Captured> run_captured(const Command& command, std::stop_token stop) {
    auto child = TRY(platform::spawn(command));
    std::optional<Captured> captured;
    if (wait_child(child, std::nullopt, stop, captured) == ChildWaitEnd::Done) return std::move(*captured);
    child.kill_tree();
    return fail(std::string(kRunCancelled));
}

Result<std::string> command_output(const Captured& captured) {
    if (!captured.status.success()) {
        return fail(fmt::format("Command failed: {}\n{}", platform::utf8_lossy(captured.err),
                                platform::utf8_lossy(captured.out)));
    }
    return platform::trim_white_space(platform::utf8_lossy(captured.out));
}

std::expected<Captured, RunError> run_with_timeout(const Command& command, double limit_seconds, const App& app,
                                                   std::string_view label, const BeforeLimit& before_limit,
                                                   std::stop_token stop) {
    auto child = platform::spawn(command);
    if (!child) return std::unexpected(RunError{RunErrorKind::Start, child.error()});
    if (before_limit) before_limit();
    // A negative limit counts as 0.
    const auto limit = std::chrono::duration<double>(std::max(limit_seconds, 0.0));
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    std::optional<Captured> captured;
    const auto end = wait_child(*child, deadline, stop, captured);
    if (end == ChildWaitEnd::Done) return std::move(*captured);
    if (end == ChildWaitEnd::Stopped) {
        child->kill_tree();
        return std::unexpected(RunError{RunErrorKind::Cancelled, std::string(kRunCancelled)});
    }

    // Rounded down for the texts only: a limit of 2.9 waits 2.9 s and reads "2s".
    const auto whole_seconds = static_cast<long long>(std::floor(limit_seconds));
    install_log(app, "error",
                fmt::format("{} Command TIMED OUT after {}s, killing PID {}", label, whole_seconds, child->pid()));
    child->kill_tree();
    return std::unexpected(RunError{RunErrorKind::TimedOut, fmt::format("Command timed out after {}s", whole_seconds)});
}

// 15000 ms gives "15s", 1500 ms gives "1500ms".
std::string describe_run_limit(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

std::expected<Captured, RunError> run_within(const Command& command, std::chrono::milliseconds limit) {
    // Changed on a copy, so the caller's command keeps its own ends_with_panel.
    auto bounded = command;
    bounded.ends_with_panel = true;
    auto child = platform::spawn(bounded);
    if (!child) return std::unexpected(RunError{RunErrorKind::Start, child.error()});
    auto captured = child->wait_captured(Clock::now() + limit);
    if (!captured) child->kill_tree();
    if (captured) return std::move(*captured);
    return std::unexpected(
        RunError{RunErrorKind::TimedOut, fmt::format("Command timed out after {}", describe_run_limit(limit))});
}

std::optional<std::string> fresh_windows_path() { return std::nullopt; }

}  // namespace kestrun
