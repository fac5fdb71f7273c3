#pragma once
// The watchdog role: starts the panel as a child ("--run"), waits for it and starts it
// again after a crash, five runs in all. Before each rerun it kills what a crashed panel
// may have left behind: other processes of our executable and processes of the private
// Node.js runtime (which runs the gateway). After the last crash it forgets the crash
// session. Both roles log to kestrun-watchdog.log in the private temporary folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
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

// What the supervising loop does to the world; system() gives the real thing, tests
// replace the parts that would sleep, spawn or touch the credential store.
struct WatchdogHooks {
    platform::ProcessId own_pid = 0;
    std::function<void(std::string_view)> log;
    std::function<Result<fs::path>()> executable_path;
    std::function<Result<platform::ExitStatus>(const fs::path&, const std::vector<std::string>&)> run_child;
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<void()> forget_crash_session;
    // The private Node.js runtime's folder; every process running from inside it is the
    // panel's (the gateway, npm...). Empty: none is looked for.
    fs::path private_runtime_dir;
    std::chrono::milliseconds restart_pause{5000};

    // The real thing; `forget_crash_session` and the runtime's folder are given by the
    // caller, which knows where the credential store lives (the panel module, which the
    // watchdog loads only then) and where the runtime is installed.
    static WatchdogHooks system(std::function<void()> forget_crash_session, fs::path private_runtime_dir);
};

// Kills other processes of our own executable (never `own_pid`), then processes of the
// private Node.js runtime, logging each.
void kill_residual_processes(const WatchdogHooks& hooks);

// The supervising loop. `own_args` are the watchdog's arguments after the program path;
// each run gets "--run" followed by them (every "--run" among them left out).
void run_watchdog(const fs::path& executable, const std::vector<std::string>& own_args, const WatchdogHooks& hooks);

}  // namespace kestrun::shell
