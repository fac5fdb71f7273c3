#pragma once
// A stop signal ends the panel as closing its window does, in every role (the window,
// --serve-ui, under the watchdog or with --run alone; platform/stop_signals.h):
//   0. the pages of the loopback transport are told first, by the event "panel-stopping"
//      {signal}: they say that the panel stops rather than read the gateway's end as an
//      offline bot;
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
// again and the native gateway with them: killed (its process tree, and the gateways on
// its ports) without the waits of its stop, the desired state "stopped" (platform::
// kForcedStopLimit bounds it). Later signals change nothing. What it does is said on
// standard error and in the watchdog log.
#include <chrono>
#include <string_view>

#include "shell/events.h"

namespace kestrun::host {

inline constexpr std::chrono::seconds kSignalGatewayStopLimit{15};
inline constexpr std::string_view kPanelStoppingEvent = "panel-stopping";

// The pages a stop signal's stop tells first (the loopback server's); any thread.
void tell_pages_of_stop(App pages);

// Installs the above for the rest of the process's life; called first thing by run_panel.
void end_panel_on_stop_signals();

}  // namespace kestrun::host
