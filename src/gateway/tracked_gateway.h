#pragma once
// The record of the gateway the panel launched: its id with the moment it started, so an
// id the system gave to another program since is never taken for it, and the id of the
// panel that launched it. The panel reads it to stop or reuse its gateway; the watchdog
// reads it to end the gateway of its own panel after a crash, never one another panel
// launched.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/proc_scan.h"

namespace kestrun::gateway {

namespace fs = std::filesystem;

// "gateway-process.json" in the panel's private temporary folder: {"pid", "start_ticks",
// "boot_id", "launched_ms", "launcher_pid"} of the gateway last launched.
fs::path tracked_gateway_path();

struct TrackedGateway {
    platform::ProcessRun run;
    std::chrono::system_clock::time_point launched;
    // The panel process that launched it; 0 in a record without one (an older panel's).
    platform::ProcessId launcher = 0;
};

// Records the gateway just launched by this process, written whole (by a rename). False
// when the process is already gone or the record cannot be written.
bool track_gateway(platform::ProcessId pid);
std::optional<TrackedGateway> read_tracked_gateway();
void forget_tracked_gateway();

// The recorded gateway while that very run still lives.
std::optional<TrackedGateway> live_tracked_gateway();

// Whether that gateway listens on `port`: its own process, or one of its process group
// (the node a launcher script started). Asks the port-owner table, never the port.
bool tracked_gateway_listens_on(const TrackedGateway& tracked, uint16_t port);

}  // namespace kestrun::gateway
