#include "shell/runners.h"

#include <cmath>
#include <fmt/format.h>

#include "install/paths.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "shell/logs.h"

namespace kestrun {

Command hidden_command(std::string program) {
    Command command;
    command.program = std::move(program);
    return command;
}

Result<Captured> run_captured(const Command& command) {
    auto child = TRY(platform::spawn(command));
    return *child.wait_captured();
}

namespace {

Result<std::string> run_words(std::string_view line, const std::optional<std::filesystem::path>& dir) {
    auto words = platform::split_at_white_space(line);
    if (words.empty()) return fail("Empty command");
    auto command = hidden_command(words.front());
    command.args.assign(words.begin() + 1, words.end());
    command.cwd = dir;
    return run_command(command);
}

}  // namespace

Result<std::string> run_command(const Command& command) {
    auto captured = run_captured(command);
    if (!captured) return fail(fmt::format("Failed to execute command: {}", captured.error()));
    if (!captured->status.success()) {
        return fail(fmt::format("Command failed: {}\n{}", platform::utf8_lossy(captured->err),
                                platform::utf8_lossy(captured->out)));
    }
    return platform::trim_white_space(platform::utf8_lossy(captured->out));
}

Result<std::string> run_command_line(std::string_view line) { return run_words(line, std::nullopt); }

Result<std::string> run_command_line_in_dir(std::string_view line, const std::filesystem::path& dir) {
    return run_words(line, dir);
}

std::expected<Captured, RunError> run_with_timeout(const Command& command, double limit_seconds, const App& app,
                                                   std::string_view label) {
    auto child = platform::spawn(command);
    if (!child) return std::unexpected(RunError{RunErrorKind::Start, child.error()});
    const auto limit = std::chrono::duration<double>(std::max(limit_seconds, 0.0));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    if (auto captured = child->wait_captured(deadline)) return std::move(*captured);

    const auto whole_seconds = static_cast<long long>(std::floor(limit_seconds));
    install_log(app, "error",
                fmt::format("{} Command TIMED OUT after {}s, killing PID {}", label, whole_seconds, child->pid()));
    child->kill_tree();
    return std::unexpected(RunError{RunErrorKind::TimedOut, fmt::format("Command timed out after {}s", whole_seconds)});
}

Command gateway_cli_command(const std::vector<std::string>& args) {
    const auto node = install::bundled_node_exe();
    const auto entry = install::bundled_drumvale_dir() / "dist" / "index.js";
    std::error_code ec;
    if (std::filesystem::exists(node, ec) && std::filesystem::exists(entry, ec)) {
        auto command = hidden_command(node.string());
        command.arg(entry.string());
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.set_env("NO_COLOR", "1").set_env("NODE_NO_WARNINGS", "1");
        // Our own PATH after the runtime's folder; with none, no separator, so the current
        // folder never joins the search path.
        auto path = platform::env("PATH");
        auto node_dir = node.parent_path().string();
        command.set_env("PATH", path ? fmt::format("{}:{}", node_dir, *path) : node_dir);
        return command;
    }
    auto command = hidden_command("drumvale");
    command.args = args;
    command.set_env("NO_COLOR", "1").set_env("NODE_NO_WARNINGS", "1");
    return command;
}

std::optional<std::string> fresh_windows_path() { return std::nullopt; }

}  // namespace kestrun
