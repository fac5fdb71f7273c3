#include "shell/runners.h"

#include <cmath>
#include <fmt/format.h>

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
                                                   std::string_view label, const BeforeLimit& before_limit) {
    auto child = platform::spawn(command);
    if (!child) return std::unexpected(RunError{RunErrorKind::Start, child.error()});
    if (before_limit) before_limit();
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

std::optional<std::string> fresh_windows_path() { return std::nullopt; }

}  // namespace kestrun
