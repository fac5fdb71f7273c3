#include "gateway/status_events.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "gateway/cli_logs.h"
#include "shell/secrets.h"

namespace kestrun::gateway {

namespace {
std::mutex sequence_mutex;
uint64_t last_sequence = 0;

std::mutex ended_mutex;
std::set<platform::ProcessId>& ended_by_panel() {
    static std::set<platform::ProcessId> ended;
    return ended;
}

bool all_texts(const ordered_json& value) {
    return std::ranges::all_of(value, [](const ordered_json& element) { return element.is_string(); });
}

// Every text of `value` with the registered secrets masked: the exit's last lines are the
// gateway's own output, an error may quote it. A list of texts is masked as the lines of
// one text, so that a secret the gateway printed wrapped over two lines is caught.
void mask_texts(ordered_json& value) {
    if (value.is_string()) {
        value = mask_secrets(value.get_ref<const std::string&>());
    } else if (value.is_array() && !value.empty() && all_texts(value)) {
        value = mask_secrets(value.get<std::vector<std::string>>());
    } else if (value.is_structured()) {
        for (auto& member : value) mask_texts(member);
    }
}
// A payload too long for an event, shortened as the log's reads shorten what they answer:
// each text keeps its end (kept_line_end), each list its last kExitTailLines entries.
void cut_texts(ordered_json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > kLogLineKeptBytes) value = kept_line_end(text);
    } else if (value.is_structured()) {
        if (value.is_array() && value.size() > static_cast<size_t>(kExitTailLines)) {
            value.erase(value.begin(), value.end() - kExitTailLines);
        }
        for (auto& member : value) cut_texts(member);
    }
}
}  // namespace

void emit_gateway_status(const App& app, ordered_json payload) {
    mask_texts(payload);
    // Numbered and sent under one lock: the numbers reach the interface in order.
    std::lock_guard lock(sequence_mutex);
    payload["seq"] = ++last_sequence;
    if (app.emit(kGatewayStatusEvent, payload)) return;
    // Refused for its length (texts quoted from elsewhere than the log's bounded reads): the
    // page is told all the same, with the texts' ends. Masked first, so no cut leaves a
    // part of a secret bare.
    cut_texts(payload);
    app.emit(kGatewayStatusEvent, payload);
}

uint64_t gateway_status_sequence() {
    std::lock_guard lock(sequence_mutex);
    return last_sequence;
}

void note_gateway_ended_by_panel(platform::ProcessId pid) {
    std::lock_guard lock(ended_mutex);
    ended_by_panel().insert(pid);
}

bool take_gateway_ended_by_panel(platform::ProcessId pid) {
    std::lock_guard lock(ended_mutex);
    return ended_by_panel().erase(pid) > 0;
}

void forget_gateway_ended_by_panel(platform::ProcessId pid) { (void)take_gateway_ended_by_panel(pid); }

ordered_json gateway_ready_event(platform::ProcessId pid) {
    ordered_json payload;
    payload["state"] = "ready";
    payload["pid"] = pid;
    return payload;
}

ordered_json gateway_restart_event(int attempt, int limit) {
    ordered_json payload;
    payload["state"] = "restarting";
    payload["attempt"] = attempt;
    payload["limit"] = limit;
    return payload;
}

ordered_json gateway_gave_up_event(int attempts, std::string_view error) {
    ordered_json payload;
    payload["state"] = "gave-up";
    payload["attempts"] = attempts;
    payload["error"] = error;
    return payload;
}

namespace {
ordered_json account_restart_event(std::string_view phase) {
    ordered_json payload;
    payload["state"] = "account-restart";
    payload["phase"] = phase;
    return payload;
}
}  // namespace

Result<std::string> restart_told_as_account_restart(const App& app,
                                                    const std::function<Result<std::string>()>& restart) {
    emit_gateway_status(app, account_restart_event("begun"));
    auto restarted = restart();
    auto outcome = account_restart_event(restarted ? "done" : "failed");
    if (!restarted) outcome["error"] = restarted.error();
    emit_gateway_status(app, std::move(outcome));
    return restarted;
}

ordered_json gateway_started_event(platform::ProcessId pid) {
    ordered_json payload;
    payload["state"] = "started";
    payload["pid"] = pid;
    return payload;
}

ordered_json gateway_exit_event(platform::ProcessId pid, const platform::ExitStatus& exit, bool stopped,
                                const std::vector<std::string>& last_lines) {
    ordered_json payload;
    payload["state"] = stopped ? "stopped" : "exited";
    payload["pid"] = pid;
    payload["code"] = exit.code ? ordered_json(*exit.code) : ordered_json(nullptr);
    payload["signal"] = exit.signal;
    payload["lastLines"] = last_lines;
    return payload;
}

std::string exit_reason(const platform::ExitStatus& exit) {
    if (exit.code) return "Gateway exited (code " + std::to_string(*exit.code) + ")";
    return "Gateway exited (signal " + std::to_string(exit.signal) + ")";
}

std::vector<std::string> tail_lines(std::string_view text, int count) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (count >= 0 && lines.size() > static_cast<size_t>(count)) lines.erase(lines.begin(), lines.end() - count);
    return lines;
}

}  // namespace kestrun::gateway
