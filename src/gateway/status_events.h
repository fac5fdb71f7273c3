#pragma once
// The "gateway-status" event: what the supervision of the launched gateway sees happen to
// it, told to the interface as it happens (no poll needed to notice an exit).
#include <cstdint>
#include <functional>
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

// How many starts in a row the interface's auto-restart makes before it gives up.
inline constexpr int kRestartAttemptLimit = 3;

// Every event goes out through `emit_gateway_status`, which masks the registered secrets
// in its texts (shell/secrets.h) and numbers it: `seq`, one more than the event before. An
// event too long for the events (kLongestEventBytes) is sent again with each text's end
// (kept_line_end, after the masking) and each list's last kExitTailLines entries, so an end
// is never lost to its size. The status answer carries the number of the last event sent
// before it was taken (`gateway_status_sequence`), so the interface can drop an answer
// that an event it already applied has overtaken.
void emit_gateway_status(const App& app, ordered_json payload);
uint64_t gateway_status_sequence();

// {state: "started", pid}
ordered_json gateway_started_event(platform::ProcessId pid);
// {state: "ready", pid}: the launched gateway answers on its port.
ordered_json gateway_ready_event(platform::ProcessId pid);
// {state: "restarting", attempt, limit}: the auto-restart's start number `attempt` begins.
ordered_json gateway_restart_event(int attempt, int limit);
// {state: "gave-up", attempts, error}: the last start the auto-restart may make failed
// (its error, or "Gateway exited (code N)" when the gateway it launched ended).
ordered_json gateway_gave_up_event(int attempts, std::string_view error);
// {state: "account-restart", phase: "begun" | "done" | "failed", error (when failed)}: the
// gateway restarted for the account signed in (account_token.h), told to every page, so
// that each reads it as a start (the old gateway's end included) until the gateway answers
// ("ready"), ends, or the restart failed. `restart_told_as_account_restart` runs `restart`
// between "begun" and its outcome, and answers as it did.
Result<std::string> restart_told_as_account_restart(const App& app,
                                                    const std::function<Result<std::string>()>& restart);
// {state, pid, code, signal, lastLines}: state "exited" when it ended on its own, "stopped"
// when the panel ended it or the desired state said stopped; code null after a signal.
ordered_json gateway_exit_event(platform::ProcessId pid, const platform::ExitStatus& exit, bool stopped,
                                const std::vector<std::string>& last_lines);

// An end the panel itself causes (its stop, a restart, a start replacing its gateway that
// never came up) is told as "stopped" whatever the desired state says: whoever kills a
// gateway notes its id first, and the report of that process's end takes the note. A
// launch forgets any note left under the new gateway's id.
void note_gateway_ended_by_panel(platform::ProcessId pid);
bool take_gateway_ended_by_panel(platform::ProcessId pid);
void forget_gateway_ended_by_panel(platform::ProcessId pid);

// How an end reads in one line: "Gateway exited (code N)", "Gateway exited (signal N)".
std::string exit_reason(const platform::ExitStatus& exit);

// The last `count` lines of a text, without empty ones at its end.
std::vector<std::string> tail_lines(std::string_view text, int count);

}  // namespace kestrun::gateway
