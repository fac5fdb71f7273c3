#include "gateway/cli_logs.h"

#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <vector>

#include "base/json_text.h"
#include "config/config_store.h"
#include "config/state_dir.h"
#include "gateway/timings.h"
#include "install/paths.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kestrun::gateway {

namespace fs = std::filesystem;

namespace {

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The launcher, the entry script and the private runtime are all in place.
bool private_gateway_ready() {
    return install::bundled_wrapper_path().has_value() &&
           file_exists(install::bundled_drumvale_dir() / "dist" / "index.js") && file_exists(install::bundled_node_exe());
}

}  // namespace

Command gateway_cli_shell_command(std::string_view line) {
    if (private_gateway_ready()) {
        constexpr std::string_view program_name = "drumvale ";
        if (line.starts_with(program_name)) line.remove_prefix(program_name.size());
        const auto node = install::bundled_node_exe();
        auto command = hidden_command(node.string());
        command.arg((install::bundled_drumvale_dir() / "dist" / "index.js").string());
        for (auto& word : platform::split_at_white_space(line)) command.arg(std::move(word));
        command.set_env("NO_COLOR", "1").set_env("NODE_NO_WARNINGS", "1");
        // No PATH of our own: the runtime's folder alone, never an empty entry (which
        // would put the current folder on the search path).
        const auto node_dir = node.parent_path().string();
        auto path = fresh_windows_path();
        if (!path) path = platform::env("PATH");
        command.set_env("PATH", path ? fmt::format("{}:{}", node_dir, *path) : node_dir);
        return command;
    }
    auto words = platform::split_at_white_space(line);
    auto command = hidden_command(words.empty() ? std::string() : words.front());
    if (!words.empty()) command.args.assign(words.begin() + 1, words.end());
    command.set_env("NO_COLOR", "1").set_env("NODE_NO_WARNINGS", "1");
    return command;
}

std::expected<Captured, RunError> run_gateway_cli(double limit_seconds, std::string_view line) {
    auto command = gateway_cli_shell_command(line);
    command.out = platform::Stream::Pipe;
    command.err = platform::Stream::Pipe;
    auto child = platform::spawn(command);
    if (!child) return std::unexpected(RunError{RunErrorKind::Start, child.error()});
    const auto pid = child->pid();
    const auto limit = std::chrono::duration<double>(std::max(limit_seconds, 0.0));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    if (auto captured = child->wait_captured(deadline)) return std::move(*captured);
    const auto whole_seconds = static_cast<long long>(std::floor(limit_seconds));
    std::fprintf(stderr, "[StatusCheck] drumvale command TIMED OUT after %llds, killing PID %d\n", whole_seconds,
                 static_cast<int>(pid));
    child->kill_tree();
    return std::unexpected(RunError{RunErrorKind::TimedOut, fmt::format("Command timed out after {}s", whole_seconds)});
}

Result<std::string> install_daemon() {
    auto run = run_gateway_cli(gateway_timings().install_daemon_limit_seconds, "drumvale onboard --install-daemon");
    if (!run) return fail(fmt::format("Failed to run command: {}", run.error().text));
    if (run->status.success()) return std::string("Daemon installed successfully");
    return fail(fmt::format("Failed to install daemon: {}", platform::utf8_lossy(run->err)));
}

Result<std::string> uninstall_daemon() { return fail("Daemon management not supported on this platform"); }

Result<std::string> get_gateway_logs(std::optional<uint32_t> lines) {
    const auto count = lines.value_or(200);
    auto run = run_gateway_cli(gateway_timings().gateway_logs_limit_seconds,
                               fmt::format("drumvale channels logs --lines={}", count));
    if (!run) return fail(fmt::format("Failed to get logs: {}", run.error().text));
    return platform::utf8_lossy(run->out) + platform::utf8_lossy(run->err);
}

std::string last_lines(std::string_view text, size_t count) {
    std::vector<std::string_view> all;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        all.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    const size_t first = all.size() > count ? all.size() - count : 0;
    std::string answer;
    for (size_t i = first; i < all.size(); ++i) {
        if (i > first) answer += '\n';
        answer += all[i];
    }
    return answer;
}

Result<std::string> read_drumvale_logs(std::optional<uint32_t> lines) {
    const auto count = lines.value_or(500);
    auto home = platform::home_dir();
    if (!home) return fail("Cannot find home directory");
    std::optional<fs::path> found;
    for (const char* candidate : {".drumvale/logs/drumvale.log", ".drumvale/drumvale.log",
                                  ".config/drumvale/logs/drumvale.log"}) {
        if (platform::path_exists(*home / candidate)) {
            found = *home / candidate;
            break;
        }
    }
    if (!found) return fail("Log file not found");
    auto bytes = config::detail::read_bytes(*found);
    if (!bytes) return fail(fmt::format("Failed to read log file: {}", bytes.error()));
    if (!*bytes) return fail("Log file not found");
    if (!is_valid_utf8(**bytes)) return fail("Failed to read log file: stream did not contain valid UTF-8");

    return last_lines(**bytes, count);
}

}  // namespace kestrun::gateway
