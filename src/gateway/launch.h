#pragma once
// Step 6 of the gateway start on the host: launching the gateway, and the gateway's own
// output log ("drumvale-gateway.log") that the direct launch appends to.
//
// The direct launch (the private node and the entry script present) runs
// `node --max-old-space-size=3072 [--require <hide-console script>]
// --unhandled-rejections=warn <entry> gateway run --force` in the package folder with
// PATH = node's folder + ":" + our PATH. Otherwise the launcher (the bundled wrapper, else
// a `drumvale` on PATH) runs `gateway run --force` with its output dropped. Either way
// the gateway gets its own session and TMPDIR = the panel's private temporary folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "gateway/start_cancel.h"
#include "shell/events.h"
#include "shell/step_log.h"

namespace kestrun::gateway {

namespace fs = std::filesystem;

// "drumvale-gateway.log" in the panel's private temporary folder.
fs::path gateway_log_path();

// Above 102400 bytes the log is rewritten as "--- truncated ---\n" followed by the whole
// lines of its last 81920 bytes. Errors are ignored.
void trim_gateway_log(const fs::path& log);

// The node options and arguments of the direct launch.
std::vector<std::string> gateway_launch_args(const fs::path& entry, const std::optional<fs::path>& hide_console);

// Launches the gateway unless the gateway port still answers, closes the six steps,
// writes the desired state "running" and leaves a thread to supervise the gateway: the
// "gateway-status" events "started", "ready" once it answers on its port, and its end;
// the look after the spawn-check delay; its exit status collected. "Gateway starting..."
// or the error text; kStartCancelled, with nothing launched, once a stop has been
// recorded for `ticket` (the launch and its records run under the ticket's lock).
// `restart_attempt` is the auto-restart's start number (0 for any other start): the last
// one allowed gives up ("gave-up") when its gateway ends before it ever answered.
Result<std::string> spawn_gateway(const App& app, StepLog& steps, const StartTicket& ticket, int restart_attempt = 0);

}  // namespace kestrun::gateway
