#pragma once
// Carries each call from the host to its command: six short commands run at once on the
// delivering thread, every other one as its own task on the task pool. Every call it
// takes is answered exactly once, whatever the body does.
#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/task_pool.h"
#include "shell/command_table.h"

namespace kestrun {

// Where the answer of one call goes. `ok` tells success from failure; the text is JSON
// (the result, or the error as a JSON string). May be called from any thread.
using ReplyFn = std::function<void(bool ok, std::string json_text)>;

// Sends at most one answer; later attempts are dropped. The transport that made it may
// give a stop token that it requests once nobody waits for the answer (the client closed
// its connection); the dispatcher hands it to the command (CommandContext::caller_gone).
class ReplyChannel {
public:
    ReplyChannel() = default;
    explicit ReplyChannel(ReplyFn fn, std::stop_token caller_gone = {})
        : state_(std::make_shared<State>(std::move(fn), std::move(caller_gone))) {}
    void success(std::string json_text) const { send(true, std::move(json_text)); }
    void failure(const std::string& text) const;
    bool answered() const { return state_ && state_->done.load(); }
    std::stop_token caller_gone() const { return state_ ? state_->gone : std::stop_token{}; }

private:
    struct State {
        State(ReplyFn f, std::stop_token g) : fn(std::move(f)), gone(std::move(g)) {}
        ReplyFn fn;
        std::stop_token gone;
        std::atomic<bool> done{false};
    };
    void send(bool ok, std::string json_text) const;
    std::shared_ptr<State> state_;
};

struct Call {
    std::string name;
    json args = json::object();
    bool bytes_payload = false;  // the host received raw bytes instead of an argument object
    App app;
    Window window;
    ReplyChannel reply;
};

// "Command {} not found", the host's answer for a name no command has.
std::string command_not_found(std::string_view name);

class Dispatcher {
public:
    using PoolProvider = std::function<platform::TaskPool&()>;

    explicit Dispatcher(const CommandTable& table, PoolProvider pool = &platform::TaskPool::shared)
        : table_(table), pool_(std::move(pool)) {}

    // True when a command of that name exists: the call then belongs to it and is moved
    // from. False leaves the call untouched for the host to answer.
    bool invoke_handler(Call& call) const;

    // invoke_handler, answering an unknown name with command_not_found.
    void dispatch(Call call) const;

private:
    const CommandTable& table_;
    PoolProvider pool_;
};

// Decodes, runs the body and answers; never lets an exception escape. The arguments are
// moved on to the body, not copied.
void run_command(const CommandSpec& spec, Call call);

}  // namespace kestrun
