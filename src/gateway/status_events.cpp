#include "gateway/status_events.h"

namespace kestrun::gateway {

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
