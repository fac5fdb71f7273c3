#pragma once
// The "gateway-status" event: what the supervision of the launched gateway sees happen to
// it, told to the interface as it happens (no poll needed to notice an exit).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "shell/events.h"

namespace kestrun::gateway {

inline constexpr std::string_view kGatewayStatusEvent = "gateway-status";
// How many of the gateway's last output lines an exit carries.
inline constexpr int kExitTailLines = 20;

// {state: "started", pid}
ordered_json gateway_started_event(platform::ProcessId pid);
// {state, pid, code, signal, lastLines}: state "exited" when it ended on its own, "stopped"
// when the desired state said stopped (the user's stop ended it); code null after a signal.
ordered_json gateway_exit_event(platform::ProcessId pid, const platform::ExitStatus& exit, bool stopped,
                                const std::vector<std::string>& last_lines);

// The last `count` lines of a text, without empty ones at its end.
std::vector<std::string> tail_lines(std::string_view text, int count);

}  // namespace kestrun::gateway
