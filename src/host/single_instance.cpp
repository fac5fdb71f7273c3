/*
 * A start either takes the instance lock and listens, or sends the holder one line of JSON and
 * reads one line back. The later start runs acquire(), which writes with hand_over_line and reads
 * with parse_answer; the holder runs serve(), which reads with parse_hand_over and writes with
 * answer_line, so the field names in each pair must agree. Both parsers leave a field at its
 * default when it is missing or has the wrong type. Only the instance that comes with Role::First
 * can serve.
 */
#include "host/single_instance.h"

#include <fmt/format.h>
#include <thread>

#include "base/json_limits.h"
#include "host/panel_state.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "shell/settings.h"

namespace kestrun::host {

namespace fs = std::filesystem;

namespace {

// How long either side waits for the other's line.
constexpr std::chrono::milliseconds kLineWait{2000};
// The whole answer of a panel of an older build: it took the hand-over (a window).
constexpr std::string_view kTaken = "ok";

std::string hand_over_line(const HandOver& self) {
    json message = {{"cwd", self.cwd}, {"args", self.args}};
    // By default dump throws on invalid UTF-8, which a Linux path or argument may hold; replace
    // puts U+FFFD there instead. Without indentation the text stays on one line, as newlines
    // inside strings are escaped.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<HandOver> parse_hand_over(const std::string& line) {
    // Text that does not parse becomes a null value, so the object test below refuses it too.
    json message = parse_json_limited(line).value_or(json());
    if (!message.is_object()) return std::nullopt;
    HandOver hand_over;
    if (message.contains("cwd") && message["cwd"].is_string()) hand_over.cwd = message["cwd"];
    if (message.contains("args") && message["args"].is_array())
        for (const auto& a : message["args"])
            if (a.is_string()) hand_over.args.push_back(a.get<std::string>());
    return hand_over;
}

std::string answer_line(const RunningPanel& running) {
    json answer = {{"pid", running.pid}, {"window", running.window}};
    if (!running.address.empty()) answer["address"] = running.address;
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<RunningPanel> parse_answer(const std::string& line) {
    // A bare ok is not JSON, so it has to be matched before parsing.
    if (line == kTaken) return RunningPanel{};
    json answer = parse_json_limited(line).value_or(json());
    if (!answer.is_object()) return std::nullopt;
    RunningPanel running;
    if (auto pid = answer.find("pid"); pid != answer.end() && pid->is_number_integer())
        running.pid = pid->get<platform::ProcessId>();
    if (auto window = answer.find("window"); window != answer.end() && window->is_boolean())
        running.window = window->get<bool>();
    if (auto address = answer.find("address"); address != answer.end() && address->is_string())
        running.address = address->get<std::string>();
    return running;
}

// The holder's PID, beside the lock: named when the holder does not answer.
constexpr const char* kHolderPidName = "instance.pid";

// A failed write is ignored: the lock alone decides who is first, and the PID is only read back
// for Role::Unanswered.
void record_holder(const fs::path& dir) {
    (void)platform::write_file_atomically(dir / kHolderPidName, std::to_string(platform::current_process_id()));
}

platform::ProcessId recorded_holder(const fs::path& dir) {
    auto text = platform::read_file(dir / kHolderPidName);
    if (!text) return 0;
    auto pid = settings::parse_number(*text);
    // 0 and 2147483647 both give 0, while 2147483646 is kept.
    return pid && *pid > 0 && *pid < 0x7fffffff ? static_cast<platform::ProcessId>(*pid) : 0;
}

}  // namespace

Result<fs::path> private_runtime_dir(const fs::path& base, const std::string& identifier) {
    return platform::make_private_folder(base / fmt::format("kestrun-panel-{}", identifier));
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const SingleInstanceOptions& options, const HandOver& self) {
    fs::path base = options.runtime_dir;
    if (base.empty()) base = TRY(panel_state_dir());
    const auto dir = TRY(private_runtime_dir(base, options.identifier));
    auto lock = TRY(platform::InstanceLock::open(dir));
    std::unique_ptr<SingleInstance> instance(new SingleInstance(std::move(lock)));

    // Held: hand over to the running panel; it may still be opening its socket, or be
    // ending and about to let the lock go. All of it within the ask limit, whatever the
    // holder does.
    const auto line = hand_over_line(self);
    const auto deadline = std::chrono::steady_clock::now() + options.ask_limit;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    for (int attempt = 0; attempt < options.connect_attempts; ++attempt) {
        // Tried again in each round, so a holder that ends between two rounds is succeeded by this
        // start.
        if (instance->lock_->try_take()) {
            TRY(instance->lock_->listen());
            record_holder(dir);
            return Acquired{Role::First, std::move(instance), {}};
        }
        if (left().count() <= 0) break;
        // With the default limits and a holder that stays silent for each full wait, two rounds
        // use 2 × (2000 + 100) ms, so the third ask gets about 800 ms instead of 2000.
        if (auto answer = instance->lock_->ask_holder(line, std::min(options.answer_wait, left()))) {
            if (auto running = parse_answer(*answer)) return Acquired{Role::HandedOver, nullptr, std::move(*running)};
        }
        // A pause that would use up the remaining time is skipped, since no ask could follow it.
        if (left() <= options.retry_wait) break;
        std::this_thread::sleep_for(options.retry_wait);
    }
    RunningPanel silent;
    silent.pid = recorded_holder(dir);
    return Acquired{Role::Unanswered, nullptr, silent};
}

void SingleInstance::serve(std::function<RunningPanel(HandOver)> on_hand_over) {
    lock_->serve(
        [on_hand_over = std::move(on_hand_over)](const std::string& line, const auto& answer) {
            // A malformed line gets no answer. Otherwise the callback runs before the answer is
            // sent, so a slow one uses up the asker's answer_wait.
            auto hand_over = parse_hand_over(line);
            if (!hand_over) return;
            answer(answer_line(on_hand_over(std::move(*hand_over))));
        },
        kLineWait);
}

SingleInstance::~SingleInstance() = default;

}  // namespace kestrun::host
