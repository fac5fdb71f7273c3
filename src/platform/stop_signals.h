#pragma once
// The signals that ask a process to end: interrupt (a terminal's Ctrl-C), quit (its
// Ctrl-\), hang-up (its terminal or the session went away: a log-out) and terminate (kill,
// a log-out, a service manager). The panel catches them to end as closing its window ends
// it; the watchdog passes them on to its panel (attached_child.h). Their numbers are the
// POSIX ones on every system, so the watchdog reads a panel's end alike everywhere.
#include <chrono>
#include <functional>
#include <string>

namespace kestrun::platform {

inline constexpr int kHangUpSignal = 1;
inline constexpr int kInterruptSignal = 2;
inline constexpr int kQuitSignal = 3;
inline constexpr int kTerminateSignal = 15;

// One of the four.
bool is_stop_signal(int signal);
// "SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM"; "signal N" for another.
std::string stop_signal_name(int signal);

// How long a later signal's `on_force` may take before the process ends without it.
inline constexpr std::chrono::seconds kForcedStopLimit{5};

// Catches the stop signals for the rest of the process's life; one that is ignored (a
// hang-up under nohup) stays ignored. The first runs `on_stop` with its number on a thread
// of its own, which ends the process (end_by_signal; should it return, the process ends
// so). A second, of any of the four, while that runs ends the process soon: every started
// child killed at once (process.h, kill_started_children), then `on_force` run with its
// number on a thread of its own, for what must be done however soon the process ends
// (no waits), then ended by that signal, once `on_force` returned or after
// kForcedStopLimit. The two never race: whichever reaches the end first ends the process,
// and a stop that has finished waits for a forcing under way. Later signals change
// nothing. Once per process.
void catch_stop_signals(std::function<void(int)> on_stop, std::function<void(int)> on_force = {});

// Returns at once unless a caught stop signal's stop runs; then waits for it to end the
// process. For a main loop that ended meanwhile (a window whose page went with the signal
// its process group got), which must not end the process before that stop is done.
void await_stop_by_signal();

// Ends the process by `signal` as it would have ended had the signal not been caught, so
// whoever waits for it sees that signal (a shell: 128 + its number); every started child
// is killed first. A stop writes no core dump (the quit signal's default would: the
// process's memory holds its secrets). On Windows the process exits with 128 + the number.
[[noreturn]] void end_by_signal(int signal);

}  // namespace kestrun::platform
