#pragma once
// How the panel runs outside programs: a command built with hidden_command (arguments one
// by one, never through a shell), run and captured whole (run_captured, which a stop
// request ends), or under a time limit that kills its process group (run_within, and
// run_with_timeout, which logs it); command_output turns a finished child into its answer.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "platform/process.h"
#include "shell/events.h"

namespace kestrun {

using platform::Captured;
using platform::Command;

// The locale of every child the panel reads or passes on: fixed rules for numbers, dates,
// case and messages (untranslated), UTF-8 text, whatever the user's locale or the one the
// window set for the panel.
inline constexpr std::string_view kChildLocale = "C.UTF-8";

// A command for `program` with standard input on /dev/null, in its own process group,
// under kChildLocale (LC_ALL, and LANGUAGE "C" so that no message catalogue is chosen).
Command hidden_command(std::string program);

// A finished child's answer: its trimmed standard output, or "Command failed: {err}\n{out}"
// when it did not end with 0.
Result<std::string> command_output(const Captured& captured);

// Runs the command and captures its output: the start error is the OS text. A stop
// requested on `stop` while it runs kills its whole process group and answers
// kRunCancelled.
Result<Captured> run_captured(const Command& command, std::stop_token stop = {});

// The error of a run ended by a stop request.
inline constexpr std::string_view kRunCancelled = "Cancelled";

// How a wait for a running child ended.
enum class ChildWaitEnd { Done, Deadline, Stopped };

// Waits for the child's output (each stream up to `cap`, as Child::wait_captured) and its
// exit until `deadline` (none: without a limit), or until a stop is requested on `stop`,
// which it looks at every 50 ms when it can be stopped. Done leaves the output in
// `captured`; after Deadline and Stopped the child still runs: the caller kills its tree.
ChildWaitEnd wait_child(platform::Child& child, std::optional<std::chrono::steady_clock::time_point> deadline,
                        const std::stop_token& stop, std::optional<Captured>& captured, platform::CaptureCap cap = {});

// Called once a program run under a time limit has started, before the limit counts.
// Unset in the product. A test waits there for the program to reach the state it tests
// (its process ids reported, say), so that a short limit cannot pass before that on a
// busy machine.
using BeforeLimit = std::function<void()>;

enum class RunErrorKind { Start, TimedOut, Cancelled, Other };
struct RunError {
    RunErrorKind kind;
    std::string text;
};

// Waits at most `limit_seconds`; on expiry logs "{label} Command TIMED OUT after {}s,
// killing PID {}" through install_log, kills the child's whole process group and
// answers "Command timed out after {}s". A stop requested on `stop` meanwhile kills the
// group at once and answers Cancelled (kRunCancelled).
std::expected<Captured, RunError> run_with_timeout(const Command& command, double limit_seconds, const App& app,
                                                   std::string_view label, const BeforeLimit& before_limit = {},
                                                   std::stop_token stop = {});

// Runs the command and captures its output under `limit`: past it the child's whole
// process group is killed and the answer is TimedOut, "Command timed out after {}"
// (describe_run_limit). Nothing is logged. A child still running when the process ends
// (the panel quits while it waits) is killed with its group at the exit; when the
// process is killed, the child itself still ends with it (Command::ends_with_panel).
std::expected<Captured, RunError> run_within(const Command& command, std::chrono::milliseconds limit);

// A limit as its texts say it: "15s", or "250ms" under a second or with a fraction.
std::string describe_run_limit(std::chrono::milliseconds limit);

// The search path as the system currently defines it; there is no such registry here.
std::optional<std::string> fresh_windows_path();

}  // namespace kestrun
