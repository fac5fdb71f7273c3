#pragma once
// The gateway as a process. The panel records the gateway it launches (its id with the
// moment it started, so an id the system gave to another program since is never taken
// for it), and tells a gateway apart from any other program listening on its ports:
// only gateways are ever killed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc_scan.h"

namespace kestrun::gateway {

namespace fs = std::filesystem;

// "gateway-process.json" in the panel's private temporary folder: {"pid", "start_ticks",
// "boot_id", "launched_ms"} of the gateway last launched.
fs::path tracked_gateway_path();

struct TrackedGateway {
    platform::ProcessRun run;
    std::chrono::system_clock::time_point launched;
};

// Records the gateway just launched, written whole (by a rename). False when the process
// is already gone or the record cannot be written.
bool track_gateway(platform::ProcessId pid);
std::optional<TrackedGateway> read_tracked_gateway();
void forget_tracked_gateway();

// The recorded gateway while that very run still lives.
std::optional<TrackedGateway> live_tracked_gateway();

// What the panel knows as the gateway's program files.
struct GatewayPrograms {
    fs::path entry;     // the installed package's dist/index.js
    fs::path launcher;  // the installed bin/drumvale
};
GatewayPrograms installed_gateway_programs();

// Whether a command line runs the gateway: it names the installed entry script or
// launcher, or a `drumvale` launcher or a drumvale package's dist/index.js followed by
// the words "gateway run".
bool runs_gateway(const std::vector<std::string>& command_line, const GatewayPrograms& programs);

// The same for a live process of this user.
bool is_gateway_process(platform::ProcessId pid);

// The program a process runs, for a log line: its executable (never its arguments).
std::string describe_process(platform::ProcessId pid);

}  // namespace kestrun::gateway
