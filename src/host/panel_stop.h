#pragma once
// A stop signal ends the panel as closing its window does, in every role (the window,
// --serve-ui, under the watchdog or with --run alone; platform/stop_signals.h):
//   1. every program the panel started and still waits for is killed with its process
//      group: document tools, Docker calls with the plugins they run, installers, the
//      gateway's command line (platform::kill_started_children); downloads are the panel's
//      own and end with it;
//   2. the gateway, when it runs natively (the run mode "native") and answers on its port
//      or is the one the panel launched, is stopped as the page stops it before its window
//      closes (gateway::stop_gateway_command: the desired state "stopped", its ports freed),
//      within kSignalGatewayStopLimit; a gateway in a container or the sandbox machine is
//      left running, as the window's close leaves them;
//   3. the panel ends by the signal it received (a shell sees 128 + its number).
// A second stop signal during that ends the panel at once, the programs of step 1 killed
// again. What it does is said on standard error and in the watchdog log.
#include <chrono>

namespace kestrun::host {

inline constexpr std::chrono::seconds kSignalGatewayStopLimit{15};

// Installs the above for the rest of the process's life; called first thing by run_panel.
void end_panel_on_stop_signals();

}  // namespace kestrun::host
