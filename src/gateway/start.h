#pragma once
// Starting the local gateway: on the host in six logged steps (free the ports, check and
// install what is missing, npm dependencies, configuration and session clean-up, launch),
// or in the sandbox machine. The launched gateway runs in a session of its own and
// outlives the panel; a background look three seconds later reports how it fares.
//
// Starts, stops and restarts never overlap: they take the gateway control lock, and a
// second caller waits for the first.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/events.h"
#include "shell/outcome.h"

namespace kestrun::gateway {
namespace fs = std::filesystem;

// Held by every start, stop and restart for its whole run (the same thread may re-enter).
std::recursive_mutex& gateway_control_mutex();

// Takes the control lock, waiting without starving the task pool.
std::unique_lock<std::recursive_mutex> lock_gateway_control();

// "drumvale-gateway.log" in the panel's private temporary folder.
fs::path gateway_log_path();

// Above 102400 bytes the log is rewritten as "--- truncated ---\n" followed by the whole
// lines of its last 81920 bytes. Errors are ignored.
void trim_gateway_log(const fs::path& log);

// The node options and arguments of the direct launch.
std::vector<std::string> gateway_launch_args(const fs::path& entry, const std::optional<fs::path>& hide_console);

// "Gateway starting..." or "Sandbox gateway started", or the error text.
Result<std::string> start_gateway(const App& app, std::optional<bool> foreground,
                                  const std::optional<std::string>& kestrun_token);

// Stops the gateway as the stop command does, pauses, and starts it again.
Result<std::string> restart_gateway(const App& app, const std::optional<std::string>& kestrun_token);

}  // namespace kestrun::gateway
