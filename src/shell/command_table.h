#pragma once
// The command vocabulary: every command the interface can call, with its parameters,
// their kinds and its mode. Each area registers its own commands through one
// register_<area>_commands function; register_all_commands only calls them in order.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun {

enum class Kind { Text, Bool, U16, U32, U64, TextList, Any, Structured };

// A structured kind checks the value's shape and answers the JSON reader's reason when it
// does not fit (e.g. "unknown variant `x`, expected one of `native`, `container`, `sandbox`").
using ShapeCheck = std::function<Status(const json&)>;

struct Param {
    std::string key;  // camelCase, as the interface sends it
    Kind kind = Kind::Text;
    bool required = true;
    ShapeCheck shape = {};  // for Kind::Structured
};

Param text(std::string key);
Param opt_text(std::string key);
Param boolean(std::string key);
Param opt_bool(std::string key);
Param u16(std::string key);
Param opt_u16(std::string key);
Param opt_u32(std::string key);
Param u64(std::string key);
Param opt_u64(std::string key);
Param text_list(std::string key);
Param opt_text_list(std::string key);
Param any(std::string key);
Param structured(std::string key, ShapeCheck shape, bool required = true);

// The decoded arguments. Only declared keys are present; absent optional keys are missing.
// Accessors assume the dispatcher has checked the kinds.
class Args {
public:
    Args() = default;
    explicit Args(json values) : values_(std::move(values)) {}

    bool has(std::string_view key) const;
    std::string text(std::string_view key) const;
    // The text in place, for texts of megabytes (a file's Base64): valid while the Args are.
    std::string_view text_view(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    uint64_t number(std::string_view key) const;
    std::optional<uint64_t> opt_number(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    const json& value(std::string_view key) const;  // null when absent

private:
    json values_ = json::object();
};

struct CommandContext {
    const Args& args;
    const App& app;
    const Window& window;
    // Requested once nobody waits for the answer any more (the page's client closed its
    // connection). A body that waits long (for a slot, for a program) may stop there; one
    // that ignores it runs to its end as before, its answer dropped.
    std::stop_token caller_gone = {};
};

// A body answers JSON. Results whose member order matters are built as ordered_json;
// plain json (members sorted) converts to it unchanged.
using CommandResult = Result<ordered_json>;
using CommandBody = std::function<CommandResult(CommandContext&)>;

// Sync bodies run on the caller's thread (the window's main loop, a loopback connection's
// thread) and answer at once: only for work that never waits (constants, a name, a path).
// Async bodies run on the shared pool.
enum class Mode { Sync, Async };

struct CommandSpec {
    std::string name;
    Mode mode = Mode::Async;
    std::vector<Param> params;
    CommandBody body;
};

// Work an area does once when the panel starts, registered beside its commands: putting
// its files back in step after the panel was killed half-way through a change, say. A task
// reports its own failures; none ends the start or another task.
struct StartTask {
    std::string name;
    std::function<void()> run;
};

class CommandTable {
public:
    // Adding a name twice is a programming error and aborts.
    void add(CommandSpec spec);
    const CommandSpec* find(std::string_view name) const;
    std::vector<std::string> names() const;
    size_t size() const { return commands_.size(); }

    void at_start(StartTask task) { start_tasks_.push_back(std::move(task)); }
    // In the order registered.
    const std::vector<StartTask>& start_tasks() const { return start_tasks_; }

private:
    std::map<std::string, CommandSpec, std::less<>> commands_;
    std::vector<StartTask> start_tasks_;
};

// Runs the table's start tasks in order on the calling thread; one that throws is written
// to standard error ("[Panel] start task {name} failed: {what}") and the next runs.
void run_start_tasks(const CommandTable& table);
// The same as one task of the shared task pool, so the start waits for none of them; the
// table must outlive it. The host calls it once the panel is the user's one (after the
// single-instance hand-over).
void run_start_tasks_in_background(const CommandTable& table);

// Decodes a call's argument object against the command's parameters, in their order,
// stopping at the first error: "invalid args `{key}` for command `{name}`: {reason}". The
// declared members are moved out of `raw` (pass it moved to spare a copy of a large text).
Result<Args> decode_args(const CommandSpec& spec, json raw, bool bytes_payload = false);

// Where the host finds every command of the product (app/commands.h gives the real one,
// built on first use).
using CommandSource = const CommandTable& (*)();

}  // namespace kestrun
