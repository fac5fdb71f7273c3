/*
 * Finds the command a call names, runs it here or on the pool, and turns its result, error or
 * exception into one JSON reply. The call is moved along the whole path, carrying its reply
 * channel with it, so whichever thread ends up running the command also answers.
 */
#include "shell/dispatcher.h"

#include <exception>
#include <fmt/format.h>
#include "base/json_limits.h"

namespace kestrun {

void ReplyChannel::send(bool ok, std::string json_text) const {
    // The atomic exchange lets just the first of several threads through. A default-made channel
    // has no state and drops its answer.
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->fn) state_->fn(ok, std::move(json_text));
}

void ReplyChannel::failure(const std::string& text) const {
    // Error texts may carry bytes from outside (paths, tool output): never refuse them.
    send(false, json(text).dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

void send_answer(const ReplyChannel& reply, const Result<ordered_json>& outcome) {
    if (!outcome) return reply.failure(outcome.error());
    std::string text;
    try {
        // nlohmann's dump throws on invalid UTF-8 in a string; the call is then answered as a
        // failure.
        text = outcome->dump();
    } catch (const std::exception& e) {
        return reply.failure(e.what());
    }
    reply.success(std::move(text));
}

}  // namespace

void run_command(const CommandSpec& spec, Call call) {
    // Arguments are refused before anything walks them: copying or reading a value nested
    // a million levels deep would end the panel.
    if (nested_deeper_than(call.args)) return call.reply.failure(nested_too_deep("Arguments"));
    try {
        auto args = decode_args(spec, std::move(call.args), call.bytes_payload);
        if (!args) return call.reply.failure(args.error());
        CommandContext context{*args, call.app, call.window, call.reply.caller_gone()};
        send_answer(call.reply, spec.body(context));
    } catch (const std::exception& e) {
        call.reply.failure(e.what());
    } catch (...) {
        call.reply.failure(fmt::format("Command {} failed unexpectedly", spec.name));
    }
}

bool Dispatcher::invoke_handler(Call& call) const {
    const CommandSpec* spec = table_.find(call.name);
    if (spec == nullptr) return false;
    if (spec->mode == Mode::Sync) {
        run_command(*spec, std::move(call));
        return true;
    }
    // The task keeps a pointer into the table, so the table must outlive it and the spec must stay
    // in place. The lambda is mutable so that the call can be moved out.
    pool_().submit([spec, task_call = std::move(call)]() mutable { run_command(*spec, std::move(task_call)); });
    return true;
}

void Dispatcher::dispatch(Call call) const {
    if (!invoke_handler(call)) call.reply.failure(command_not_found(call.name));
}

}  // namespace kestrun
