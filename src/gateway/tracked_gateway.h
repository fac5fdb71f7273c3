#pragma once
// The record of the gateway the panel launched: its id with the moment it started, so an
// id the system gave to another program since is never taken for it, the id of the panel
// that launched it, and a fingerprint of the service token it was started with (the
// account it works for; never the token itself). The panel reads it to stop or reuse its
// gateway; the watchdog reads it to end the gateway of its own panel after a crash, never
// one another panel launched.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/proc_scan.h"

namespace kestrun::gateway {

namespace fs = std::filesystem;

// "gateway-process.json" in the panel's private temporary folder: {"pid", "start_ticks",
// "boot_id", "launched_ms", "launcher_pid", "service_token"} of the gateway last launched;
// "service_token" is "sha256:<hex>" of the token or "none", and absent when the
// configuration could not be read (and in an older panel's record).
fs::path tracked_gateway_path();

struct TrackedGateway {
    platform::ProcessRun run;
    std::chrono::system_clock::time_point launched;
    // The panel process that launched it; 0 in a record without one (an older panel's).
    platform::ProcessId launcher = 0;
    // "sha256:<hex>" or "none": the service token the configuration held at the launch (or
    // since, for a fresh token of the same account); nothing when unknown.
    std::optional<std::string> service_token;
};

// Records the gateway just launched by this process, written whole (by a rename). False
// when the process is already gone or the record cannot be written.
bool track_gateway(platform::ProcessId pid);
std::optional<TrackedGateway> read_tracked_gateway();
void forget_tracked_gateway();

// The recorded gateway while that very run still lives.
std::optional<TrackedGateway> live_tracked_gateway();

// Whether the configuration now holds another service token than the one the gateway was
// started with: another account's, written by an account switch whose restart never came
// (the panel was killed in between). False when either is unknown.
bool tracked_gateway_token_differs(const TrackedGateway& tracked);

// After the panel wrote a fresh token of the account the running gateway works for: the
// record takes the configuration's token, so that no later start takes it for another
// account's. Nothing without a live record.
void note_configured_token_for_tracked_gateway();

// Whether that gateway listens on `port`: its own process, or one of its process group
// (the node a launcher script started). Asks the port-owner table, never the port.
bool tracked_gateway_listens_on(const TrackedGateway& tracked, uint16_t port);

}  // namespace kestrun::gateway
