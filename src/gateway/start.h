#pragma once
// Starting the local gateway: on the host in six logged steps (free the ports, check and
// install what is missing, npm dependencies, configuration and session clean-up, launch),
// or in the sandbox machine. The launched gateway runs in a session of its own and
// outlives the panel; a background look three seconds later reports how it fares.
//
// Starts, stops and restarts never overlap: they take the gateway control lock, and a
// second caller waits for the first.
//
// Steps 3 and 4 (what is missing gets installed) are in start_install.h; step 6 (the
// launch) and the gateway's own output log in launch.h.
#include <mutex>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::gateway {

// Held by every start, stop and restart for its whole run (the same thread may re-enter).
std::recursive_mutex& gateway_control_mutex();

// Takes the control lock, waiting without starving the task pool.
std::unique_lock<std::recursive_mutex> lock_gateway_control();

// "Gateway starting..." or "Sandbox gateway started", or the error text. A service token
// longer than kLongestSecretBytes is refused before anything is done, as the account switch
// refuses it (config/service_token.h take_service_token); so is it by the restart.
// `restart_attempt` (1 to 3) marks the interface auto-restart's starts: each is told as
// the "gateway-status" event "restarting" (attempt n of 3), and when the third fails,
// "gave-up" follows (status_events.h).
Result<std::string> start_gateway(const App& app, std::optional<bool> foreground,
                                  const std::optional<std::string>& kestrun_token, int restart_attempt = 0);

// Stops the gateway as the stop command does, pauses, and starts it again.
Result<std::string> restart_gateway(const App& app, const std::optional<std::string>& kestrun_token);

}  // namespace kestrun::gateway
