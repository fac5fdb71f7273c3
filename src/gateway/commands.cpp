/*
 * Fills the command table through which callers reach the gateway: each entry pairs a name and its
 * declared arguments with a handler that pulls those arguments out, calls one gateway function and
 * turns the outcome into a CommandResult. Handlers read arguments by the names in their own
 * declaration, so the two lists must change together. The gateway work itself lies in the
 * functions called; little is decided here beyond clamping, id checks and one event. Entries
 * marked Sync are the desired-state read and the message claims, while those that may run
 * processes, read files or talk to the gateway are Async.
 */
#include "gateway/commands.h"

#include "gateway/account_token.h"
#include "gateway/chat.h"
#include "gateway/cli_logs.h"
#include "gateway/desired_state.h"
#include "gateway/message_claims.h"
#include "gateway/message_records.h"
#include "gateway/probes.h"
#include "gateway/run_mode.h"
#include "gateway/sessions.h"
#include "gateway/start.h"
#include "gateway/status_events.h"
#include "gateway/status.h"
#include "gateway/stop.h"
#include "gateway/token.h"
#include "shell/command_results.h"

namespace kestrun::gateway {

namespace {

// Parses the value and discards the result, keeping just the error, so that a bad mode is refused
// as an argument. It must accept exactly what parse_run_mode accepts, because the set_run_mode
// handler relies on it.
Status run_mode_shape(const json& value) {
    if (auto mode = parse_run_mode(value); !mode) return fail(mode.error());
    return {};
}

void register_run_mode_commands(CommandTable& table) {
    table.add({"get_run_mode", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                   auto mode = read_run_mode();
                   if (!mode) return fail(mode.error());
                   return serialize_run_mode(*mode);
               }});
    table.add({"set_run_mode", Mode::Async, {structured("mode", run_mode_shape)}, [](CommandContext& c) -> CommandResult {
                   // The second parse is dereferenced without a test. That holds only because
                   // run_mode_shape has already put the same value through the same parser;
                   // dropping the shape from the declaration would make this undefined for a bad
                   // mode.
                   return null_or_error(write_run_mode(*parse_run_mode(c.args.value("mode"))));
               }});
    table.add({"get_desired_gateway_state", Mode::Sync, {},
               [](CommandContext&) -> CommandResult { return read_desired_state(); }});
}

void register_control_commands(CommandTable& table) {
    table.add({"stop_gateway", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return stop_gateway_command(); }});
    table.add({"start_gateway", Mode::Async, {opt_bool("foreground"), opt_text("kestrunToken"), opt_u32("restartAttempt")},
               [](CommandContext& c) -> CommandResult {
                   // The auto-restart numbers its starts; only 1 to 3 mean anything.
                   const auto attempt = c.args.opt_number("restartAttempt").value_or(0);
                   // The number is compared in 64 bits before it is narrowed, so a huge value
                   // cannot turn into a negative int. An absent argument gives 0, 2 stays 2, and
                   // 4294967295, which as an int would be -1, becomes kRestartAttemptLimit.
                   return as_json(start_gateway(c.app, c.args.opt_bool("foreground"), c.args.opt_text("kestrunToken"),
                                                attempt <= static_cast<uint64_t>(kRestartAttemptLimit)
                                                    ? static_cast<int>(attempt)
                                                    : kRestartAttemptLimit));
               }});
    table.add({"restart_gateway", Mode::Async, {opt_text("kestrunToken")}, [](CommandContext& c) -> CommandResult {
                   // Takes no attempt number and no foreground flag, so a restart asked for here
                   // is not counted among the numbered automatic ones.
                   return as_json(restart_gateway(c.app, c.args.opt_text("kestrunToken")));
               }});
    table.add({"switch_gateway_account", Mode::Async, {opt_text("kestrunToken"), opt_text("account")},
               [](CommandContext& c) -> CommandResult {
                   auto follow = follow_account_in_gateway(c.app, c.args.opt_text("kestrunToken"), c.args.opt_text("account"));
                   if (!follow) return fail(follow.error());
                   return follow->to_json();
               }});
    table.add({"get_gateway_status", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return get_gateway_status(); }});
    table.add({"is_gateway_port_alive", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return is_gateway_port_alive(); }});
    table.add({"check_gateway_ready", Mode::Async, {u16("port")}, [](CommandContext& c) -> CommandResult {
                   // The narrowing relies on the u16 declaration for its range: without it 70000
                   // would wrap to port 4464.
                   return as_json(check_gateway_ready(static_cast<uint16_t>(c.args.number("port"))));
               }});
    table.add({"check_drumvale_status", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return check_drumvale_status(); }});
    table.add({"get_gateway_token", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                   auto token = read_gateway_token();
                   // Having no token to give is answered as null and not as an error, so callers
                   // must expect either null or text.
                   if (!token) return nullptr;
                   return *token;
               }});
}

// An absent "lines" stays absent instead of becoming a number here, since the two users have
// different defaults: 200 for get_gateway_logs and 500 for read_drumvale_logs. An explicit 0 is
// passed on as 0.
std::optional<uint32_t> opt_lines(const Args& args) {
    auto n = args.opt_number("lines");
    if (!n) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

void register_cli_commands(CommandTable& table) {
    // Holds its worker until the child process ends or the install time limit runs out. A non-zero
    // exit becomes an error carrying the child's standard error.
    table.add({"install_daemon", Mode::Async, {}, [](CommandContext&) -> CommandResult { return as_json(install_daemon()); }});
    table.add({"uninstall_daemon", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return as_json(uninstall_daemon()); }});
    // Runs the gateway's command line, so it costs a process and can time out, but a non-zero exit
    // still answers whatever was printed.
    table.add({"get_gateway_logs", Mode::Async, {opt_u32("lines")},
               [](CommandContext& c) -> CommandResult { return as_json(get_gateway_logs(opt_lines(c.args))); }});
    // Reads the log file directly and starts no process, so it can answer even when the command
    // line cannot run. Unlike get_gateway_logs, it refuses lines that are not valid UTF-8.
    table.add({"read_drumvale_logs", Mode::Async, {opt_u32("lines")},
               [](CommandContext& c) -> CommandResult { return as_json(read_drumvale_logs(opt_lines(c.args))); }});
}

void register_session_commands(CommandTable& table) {
    table.add({"resolve_session_file", Mode::Async, {text("sessionKey")},
               [](CommandContext& c) -> CommandResult { return resolve_session_file(c.args.text("sessionKey")); }});
    table.add({"read_session_lines", Mode::Async, {text("filePath"), u64("offset")}, [](CommandContext& c) -> CommandResult {
                   // The offset is handed on at full width, with none of the narrowing the ports
                   // get, so positions past 4 GiB survive.
                   return read_session_lines(c.args.text("filePath"), c.args.number("offset"));
               }});
    table.add({"get_session_file_size", Mode::Async, {text("filePath")},
               [](CommandContext& c) -> CommandResult { return as_json(get_session_file_size(c.args.text("filePath"))); }});
}

void register_record_commands(CommandTable& table) {
    table.add({"save_active_msg_meta", Mode::Async, {text("data")},
               [](CommandContext& c) -> CommandResult { return null_or_error(save_active_msg_meta(c.args.text("data"))); }});
    table.add({"read_active_msg_meta", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return text_or_null(read_active_msg_meta()); }});
    table.add({"clear_active_msg_meta", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                   // No outcome is looked at, so the null answer does not tell whether there was
                   // anything to clear.
                   clear_active_msg_meta();
                   return nullptr;
               }});
    table.add({"save_forwarded_subagent_runs", Mode::Async, {text("data")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(save_forwarded_subagent_runs(c.args.text("data")));
               }});
    table.add({"read_forwarded_subagent_runs", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return text_or_null(read_forwarded_subagent_runs()); }});
    table.add({"read_subagent_runs", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return text_or_null(read_subagent_runs()); }});
}

// Which page answers a phone's message (message_claims.h): never waits, so answered at once.
void register_claim_commands(CommandTable& table) {
    table.add({"claim_message", Mode::Sync, {text("messageId"), text("pageId")}, [](CommandContext& c) -> CommandResult {
                   const auto message = c.args.text("messageId");
                   const auto page = c.args.text("pageId");
                   // Both ids are checked before the claim table is touched, so a refused id
                   // leaves no claim behind.
                   if (auto ids = check_claim_ids(message, page); !ids) return fail(ids.error());
                   const auto claim = message_claims().claim(message, page);
                   ordered_json out;
                   out["claim"] = claim_answer_name(claim.answer);
                   // count() drops the unit, so this field is right only while lease() is held in
                   // milliseconds. The grant time below is converted explicitly, and parts of a
                   // millisecond are cut off.
                   out["leaseMs"] = message_claims().lease().count();
                   out["firstGrantedAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                               claim.first_granted.time_since_epoch())
                                               .count();
                   return out;
               }});
    table.add({"release_message", Mode::Sync, {text("messageId"), text("pageId")}, [](CommandContext& c) -> CommandResult {
                   const auto message = c.args.text("messageId");
                   // The event goes out only when release reports true, so a call that released
                   // nothing does not announce the message as free. The caller gets null in both
                   // cases and must listen for the event to learn the difference.
                   if (message_claims().release(message, c.args.text("pageId")))
                       c.app.emit(kMessageReleasedEvent, ordered_json{{"messageId", message}});
                   return nullptr;
               }});
    table.add({"finish_message", Mode::Sync, {text("messageId"), text("pageId")}, [](CommandContext& c) -> CommandResult {
                   const auto message = c.args.text("messageId");
                   const auto page = c.args.text("pageId");
                   if (auto ids = check_claim_ids(message, page); !ids) return fail(ids.error());
                   // The answer is what finish reports, passed on as it is, whereas refused ids
                   // come back as an error.
                   return message_claims().finish(message, page);
               }});
}

// Shared by both send commands, so each must declare these four arguments. The values are given by
// position: gatewayToken and sessionKey are both optional texts, and swapping them would still
// compile.
ChatCall chat_call(const Args& args) {
    return {static_cast<uint16_t>(args.number("port")), args.text("messages"), args.opt_text("gatewayToken"),
            args.opt_text("sessionKey")};
}

// Gives both send commands the same answer shape: the error text on failure, otherwise the result
// as JSON.
CommandResult send_result(Result<SendResult> result) {
    if (!result) return fail(result.error());
    return result->to_json();
}

void register_chat_commands(CommandTable& table) {
    table.add({"send_to_gateway", Mode::Async, {u16("port"), text("messages"), opt_text("gatewayToken"), opt_text("sessionKey")},
               [](CommandContext& c) -> CommandResult { return send_result(send_to_gateway(chat_call(c.args))); }});
    table.add({"send_to_gateway_stream", Mode::Async,
               {u16("port"), text("messages"), text("messageId"), opt_text("gatewayToken"), opt_text("sessionKey")},
               [](CommandContext& c) -> CommandResult {
                   // Streaming needs the app and a message id besides the shared call. The command
                   // still answers with a final SendResult, so a failure is reported here just as
                   // for the plain send.
                   return send_result(send_to_gateway_stream(c.app, chat_call(c.args), c.args.text("messageId")));
               }});
}

}  // namespace

// The one function here visible to other files. A new group has to be called from this list or its
// commands will not exist; the groups do not depend on each other's order.
void register_gateway_commands(CommandTable& table) {
    register_run_mode_commands(table);
    register_control_commands(table);
    register_cli_commands(table);
    register_session_commands(table);
    register_record_commands(table);
    register_claim_commands(table);
    register_chat_commands(table);
}

}  // namespace kestrun::gateway
