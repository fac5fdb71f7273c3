#pragma once
// The watchdog role: starts the panel as a child ("--run"), waits for it and starts it
// again after a crash, five runs in all; a panel that cannot start here (process_roles.h)
// is not run again. Before each rerun it kills what the crashed panel left behind: the
// processes of its process group, those of the programs it started (the groups it keeps in
// the watchdog's started-children file) and the gateway it launched. After the last crash it
// forgets the crash session and ends with kPanelKeptCrashingExit (kPanelCannotBeSpawnedExit
// when the last run could not be started), saying so on standard error with the log's
// place. Both roles log to kestrun-watchdog.log in the private temporary folder.
//
// A stop signal (SIGTERM, SIGINT, SIGQUIT, SIGHUP; platform/stop_signals.h) is never a crash. One the
// watchdog receives while the panel runs is passed on to the panel's process group; once the
// panel has ended (its own clean-up done) the watchdog kills what is left of that group and
// ends by the same signal, starting nothing again. A panel that a stop signal ended while
// the watchdog got none (`kill` of the panel alone) is not started again either: the
// watchdog cleans up after it and ends with 128 + the signal's number.
//
// A --serve-ui panel gets the same page key on every run (kPageKeyVariable), and serves on
// the port the run before served on: the one kept in the panel's folder for plain
// --serve-ui (host/panel_state.h), the one in the watchdog's served-port file
// (kServedPortFileVariable) for `--serve-ui=HOST:0`. A page opened before a crash restart
// goes on with the new run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "platform/attached_child.h"
#include "platform/proc_scan.h"
#include "platform/process.h"
#include "platform/process_id.h"

namespace kestrun::shell {

namespace fs = std::filesystem;

inline constexpr const char* kWatchdogLogName = "kestrun-watchdog.log";
inline constexpr unsigned kMaxPanelRuns = 5;

// "[{seconds since 1970}] {message}\n"; 0 for a clock before 1970.
std::string format_watchdog_line(std::chrono::system_clock::time_point when, std::string_view message);

// Appends one line to the watchdog log; every failure is ignored.
void watchdog_log(std::string_view message);

// An argument list as the log shows it: ["a", "b \"c\""].
std::string debug_list(const std::vector<std::string>& items);

// "exit code: N"; codes with the top bit set as "exit code: 0x…" in lower-case hex.
std::string exit_code_text(int32_t code);
// exit_code_text for an exit, "signal: N" for a child a signal ended.
std::string exit_status_text(const platform::ExitStatus& status);

// The gateway record the panel keeps (gateway/tracked_gateway.h), as the watchdog reads it.
struct RecordedGateway {
    platform::ProcessRun run;
    std::chrono::system_clock::time_point launched;
    platform::ProcessId launcher = 0;  // the panel process that launched it; 0: unknown
};

// What the supervising loop does to the world; system() gives the real thing, tests
// replace the parts that would sleep, spawn or touch the credential store.
struct WatchdogHooks {
    platform::ProcessId own_pid = 0;
    std::function<void(std::string_view)> log;
    std::function<Result<platform::AttachedExit>(const fs::path&, const std::vector<std::string>&)> run_child;
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<void()> forget_crash_session;
    // A line for the user's terminal (standard error).
    std::function<void(std::string_view)> say;
    // Where the watchdog log is, for that line.
    std::string log_place;
    // The gateway the panel recorded last, if any.
    std::function<std::optional<RecordedGateway>()> recorded_gateway;
    // The private Node.js runtime's executable: a recorded gateway is ended only when it
    // runs exactly this program. Empty: none is.
    fs::path private_node;
    // The clock a panel's start is read from (the record's launch times are this clock's).
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    std::chrono::milliseconds restart_pause{5000};
    // The file named to the runs of a --serve-ui panel (kServedPortFileVariable), removed
    // before the first run and when the watchdog ends. Empty: none is named.
    fs::path served_port_file;
    // The file named to every run (kStartedChildrenFileVariable) where it keeps the process
    // groups of the programs it started; the groups it names are ended with what the run
    // left, and it is removed before each run and when the watchdog ends. Empty: none is.
    fs::path started_children_file;
    // Ends the watchdog by a stop signal it received and passed on to the panel
    // (platform::end_by_signal); unset: run_watchdog answers 128 + its number instead.
    std::function<void(int)> end_by_signal;

    // The real thing; the crash session, the gateway record and the private runtime are
    // given by the caller, which knows where they are (the credential store lives in the
    // panel module, which the watchdog loads only then).
    static WatchdogHooks system(std::function<void()> forget_crash_session,
                                std::function<std::optional<RecordedGateway>()> recorded_gateway,
                                fs::path private_node);
};

// A panel child that ran and ended.
struct EndedPanel {
    platform::ProcessId group = 0;                  // the process group it led; 0: none
    std::chrono::system_clock::time_point started;  // when the watchdog started it
    platform::ProcessId pid = 0;                    // its own id; 0: unknown
};

// Kills what `panel` left behind, logging each: the processes still in its process group,
// those of the groups its started-children file names (programs it started and still
// waited for, and what they started: a killed panel's children end, theirs do not), then
// the gateway it recorded, when the record names `panel` as its launcher, that very
// run still lives, runs the private Node.js runtime and was launched after the panel
// started. Nothing else: another panel of the user, whatever its role, and a gateway
// another panel launched (or a record that names no launcher) are never touched.
void kill_residual_processes(const WatchdogHooks& hooks, const EndedPanel& panel);

// The watchdog's pause before a rerun: 5 s; KESTRUN_WATCHDOG_RESTART_PAUSE_MS in a build
// with the test hooks.
std::chrono::milliseconds watchdog_restart_pause();

// The supervising loop. `own_args` are the watchdog's arguments after the program path;
// each run gets "--run" followed by them (every "--run" among them left out); with
// --serve-ui among them, every run gets the same new page key in kPageKeyVariable and the
// same served-port file in kServedPortFileVariable. Answers the watchdog's exit code: 0,
// kCannotStartHereExit when the panel cannot start here, kAnotherPanelRunsExit when another
// panel of the user runs already, 128 + N when a stop signal N ended the panel, or, when it
// gives up, kPanelKeptCrashingExit or kPanelCannotBeSpawnedExit (process_roles.h). A stop
// signal the watchdog received itself ends it by that signal (hooks.end_by_signal).
int run_watchdog(const fs::path& executable, const std::vector<std::string>& own_args, const WatchdogHooks& hooks);

}  // namespace kestrun::shell
