#pragma once
// Stopping the local gateway: freeing its two ports and removing its stale lock files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "shell/events.h"

namespace kestrun::gateway {

namespace fs = std::filesystem;

// The gateway's two ports, handled in this order.
inline constexpr uint16_t kGatewayPort = 18789;
inline constexpr uint16_t kGatewaySecondPort = 18791;

// "drumvale" in the panel's temporary folder, where the gateway keeps its lock files.
fs::path gateway_lock_dir();

// Deletes the files named "gateway.*.lock" (gateway.lock included) in that folder.
void remove_gateway_lock_files();

// Kills the gateway the panel launched (when that very process still runs) and the
// current user's gateways listening on 18789 and 18791, each with its tree; a program
// on those ports that is not a gateway is logged and left alone. Probes 18789 when
// something was killed, waits for file handles to close and removes the lock files.
// Logs through gateway_log with an application handle, else debug_log. A stop requested
// on `stop` (a start being cancelled) cuts its waits short.
// Never fails. Shared by the gateway start, stop and restart and the container services.
void stop_gateway_processes(const App* app, std::stop_token stop = {});

// The machine in sandbox mode, the ports otherwise; the desired state "stopped" first.
// Always "Gateway stopped". The caller holds the gateway control lock.
std::string stop_gateway();

// The stop of a process that ends at once (a second stop signal): records the stop (a
// start under way launches nothing more), writes the desired state "stopped" and kills as
// stop_gateway_processes does, without its waits and without the control lock, which a
// stop or start under way may hold. Never fails.
void kill_gateway_at_once();

// The command: records the stop at once (start_cancel.h), so a start under way ends
// within moments, then takes the control lock and stops as stop_gateway does.
std::string stop_gateway_command();

}  // namespace kestrun::gateway
