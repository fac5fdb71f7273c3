#include "gateway/cli_logs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vector>

#include "base/json_text.h"
#include "config/channels/channel_secrets.h"
#include "gateway/timings.h"
#include "gateway/token.h"
#include "install/paths.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "shell/secrets.h"

namespace kestrun::gateway {

namespace fs = std::filesystem;

namespace {

// The launcher, the entry script and the private runtime are all in place.
bool private_gateway_ready() {
    return install::bundled_wrapper_path().has_value() &&
           platform::path_exists(install::bundled_drumvale_dir() / "dist" / "index.js") &&
           platform::path_exists(install::bundled_node_exe());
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
        command.set_env("PATH", platform::search_path_with(node_dir, path));
        return command;
    }
    auto words = platform::split_at_white_space(line);
    auto command = hidden_command(words.empty() ? std::string() : words.front());
    if (!words.empty()) command.args.assign(words.begin() + 1, words.end());
    command.set_env("NO_COLOR", "1").set_env("NODE_NO_WARNINGS", "1");
    return command;
}

std::expected<Captured, RunError> run_gateway_cli_line(double limit_seconds, std::string_view line) {
    // The channels' credentials may appear in what the gateway prints (its logs above all).
    config::register_configured_channel_credentials();
    auto command = gateway_cli_shell_command(line);
    command.out = platform::Stream::Pipe;
    command.err = platform::Stream::Pipe;
    auto child = platform::spawn(command);
    if (!child) return std::unexpected(RunError{RunErrorKind::Start, child.error()});
    const auto pid = child->pid();
    const auto limit = std::chrono::duration<double>(std::max(limit_seconds, 0.0));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    if (auto captured = child->wait_captured(deadline)) {
        captured->out = mask_secrets(captured->out);
        captured->err = mask_secrets(captured->err);
        return std::move(*captured);
    }
    const auto whole_seconds = static_cast<long long>(std::floor(limit_seconds));
    std::fprintf(stderr, "[StatusCheck] drumvale command TIMED OUT after %llds, killing PID %d\n", whole_seconds,
                 static_cast<int>(pid));
    child->kill_tree();
    return std::unexpected(RunError{RunErrorKind::TimedOut, fmt::format("Command timed out after {}s", whole_seconds)});
}

Result<std::string> install_daemon() {
    auto run = run_gateway_cli_line(gateway_timings().install_daemon_limit_seconds, "drumvale onboard --install-daemon");
    if (!run) return fail(fmt::format("Failed to run command: {}", run.error().text));
    if (run->status.success()) return std::string("Daemon installed successfully");
    return fail(fmt::format("Failed to install daemon: {}", platform::utf8_lossy(run->err)));
}

Result<std::string> uninstall_daemon() { return fail("Daemon management not supported on this platform"); }

Result<std::string> get_gateway_logs(std::optional<uint32_t> lines) {
    const auto count = lines.value_or(200);
    auto run = run_gateway_cli_line(gateway_timings().gateway_logs_limit_seconds,
                               fmt::format("drumvale channels logs --lines={}", count));
    if (!run) return fail(fmt::format("Failed to get logs: {}", run.error().text));
    return platform::utf8_lossy(run->out) + platform::utf8_lossy(run->err);
}

namespace {

// The lines of a text: split at line feeds, a "\r" before a line's end dropped; a final
// line feed ends the last line and begins no other.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::string last_lines(std::string_view text, size_t count) {
    const auto all = text_lines(text);
    const size_t first = all.size() > count ? all.size() - count : 0;
    std::string answer;
    for (size_t i = first; i < all.size(); ++i) {
        if (i > first) answer += '\n';
        answer += all[i];
    }
    return answer;
}

namespace {

// Where, in `block`, the line after the `count`-th line feed from its end begins (counting
// on from the `line_feeds` already seen in later blocks), looking below `scan_end` only.
std::optional<size_t> line_start_in(std::string_view block, size_t scan_end, uint64_t count, uint64_t& line_feeds) {
    for (size_t i = scan_end; i-- > 0;) {
        if (block[i] == '\n' && ++line_feeds >= count) return i + 1;
    }
    return std::nullopt;
}

// The bytes from the start of the last `count` lines of a file of `size` bytes to its end,
// or its last `max_bytes` if they begin earlier, read in blocks backwards from the end:
// what is read is what is answered, plus at most a block. A final line feed ends the last
// line and begins no other. Nothing when the file was cut while it was read.
platform::IoResult<std::optional<LogTail>> read_last_lines(platform::File& file, uint64_t size, uint64_t count,
                                                           uint64_t max_bytes) {
    const uint64_t floor = size - std::min(size, max_bytes);  // where the read stops at the latest
    std::vector<std::string> blocks;  // the file's last block first
    uint64_t from = size;             // where the last block read begins
    uint64_t start = floor;
    bool found = false;
    uint64_t line_feeds = 0;
    while (from > floor) {
        const uint64_t end = from;
        from = end - std::min<uint64_t>(end - floor, kLogReadBlock);
        auto block = TRY(file.read_range(from, static_cast<size_t>(end - from)));
        if (block.size() != end - from) return std::nullopt;
        const size_t scan_end = end == size && block.ends_with('\n') ? block.size() - 1 : block.size();
        const auto at = line_start_in(block, scan_end, count, line_feeds);
        blocks.push_back(std::move(block));
        if (at) {
            start = from + *at;
            found = true;
            break;
        }
    }
    LogTail tail{std::string(), found || start == 0};
    tail.text.reserve(static_cast<size_t>(size - start));
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
        tail.text.append(*block, block == blocks.rbegin() ? static_cast<size_t>(start - from) : 0);
        std::string().swap(*block);
    }
    return tail;
}

// Whether a line break put in before `at` leaves every shape of a secret as the masker
// reads it across a wrap: not inside a character, a "%XX" or a JSON escape, and not before
// indentation or a carriage return (which the masker passes over after a line break).
bool clean_place_for_a_break(std::string_view text, size_t at) {
    const char c = text[at];
    if (is_utf8_continuation(c) || c == ' ' || c == '\t' || c == '\r') return false;
    for (size_t back = 1; back <= 5 && back <= at; ++back) {
        const char before = text[at - back];
        if (before == '\\' || (back <= 2 && before == '%')) return false;
    }
    return true;
}

// A text read from inside a line: where what may be answered of it begins, past the first
// kMaskContextBytes, which are read only for the masker. At a line start, or past a line
// break put in there (so that the masker, which keeps every line break, masks a secret cut
// there on both sides as one wrapped over two lines); `cut` says which. Past the end when
// nothing may be answered.
size_t answered_from(std::string& text, bool& cut) {
    size_t at = std::min<size_t>(text.size(), kMaskContextBytes);
    while (at < text.size() && text[at] != '\n' && !clean_place_for_a_break(text, at)) ++at;
    cut = false;
    if (at >= text.size()) return text.size();
    if (text[at] == '\n') return at + 1;
    if (at > 0 && text[at - 1] == '\n') return at;
    text.insert(at, 1, '\n');
    cut = true;
    return at + 1;
}

// The lines from `first` on made valid UTF-8 for showing, each invalid sequence as U+FFFD
// and nothing else changed. When one was mended they are masked again: the mending may
// form a registered secret (one holding U+FFFD) that the bytes as printed did not hold.
std::vector<std::string> mended_lines(const std::vector<std::string_view>& lines, size_t first) {
    std::vector<std::string> mended;
    bool changed = false;
    for (size_t i = first; i < lines.size(); ++i) {
        mended.push_back(platform::utf8_lossy(lines[i]));
        changed = changed || mended.back() != lines[i];
    }
    return changed ? mask_secrets(mended) : mended;
}

}  // namespace

std::string kept_line_end(std::string_view line, bool cut) {
    if (line.size() > kLogLineKeptBytes) {
        line.remove_prefix(line.size() - kLogLineKeptBytes);
        while (!line.empty() && is_utf8_continuation(line.front())) line.remove_prefix(1);
        cut = true;
    }
    if (!cut) return std::string(line);
    std::string kept(kCutLineMark);
    kept += line;
    return kept;
}

Result<LogTail> read_log_tail(platform::File& file, uint64_t count, uint64_t max_bytes) {
    for (int attempt = 0; attempt < kLogReadAttempts; ++attempt) {
        const auto info = file.info();
        if (!info) return fail(info.error().message());
        if (info->kind != platform::FileKind::Regular) {
            auto whole = file.read_to_end();
            if (!whole) return fail(whole.error().message());
            return LogTail{std::move(*whole)};
        }
        if (count == 0 || max_bytes == 0) return LogTail{};
        auto last = read_last_lines(file, info->size, count, max_bytes);
        if (!last) return fail(last.error().message());
        if (*last) return std::move(**last);
    }
    return fail("the log was cut each time it was read");
}

Result<std::vector<std::string>> read_masked_log_lines(platform::File& file, uint64_t count, InvalidBytes invalid) {
    std::vector<std::string> answer;
    if (count == 0) return answer;
    // More lines than kept: a secret split over the first lines kept and those before them
    // is masked whole before the lines are cut.
    const uint64_t read = count + std::min<uint64_t>(kSplitSecretLines, UINT64_MAX - count);
    // No more than the lines read may show, each cut to its end, and the masker's share.
    const uint64_t most = read > (kLogTailReadBytes - kMaskContextBytes) / kLogLineKeptBytes
                              ? kLogTailReadBytes
                              : kMaskContextBytes + read * kLogLineKeptBytes;
    auto tail = TRY(read_log_tail(file, read, most));
    size_t from = 0;
    bool first_cut = false;
    if (!tail.whole_lines) from = answered_from(tail.text, first_cut);
    if (from >= tail.text.size()) return answer;
    // The masker keeps every line break, so the masked text's lines are the text's lines.
    const size_t passed_over = static_cast<size_t>(std::count(tail.text.begin(), tail.text.begin() + from, '\n'));
    const std::string masked = mask_secrets(tail.text);
    std::string().swap(tail.text);
    const auto lines = text_lines(masked);
    const size_t first = std::max(passed_over, lines.size() > count ? lines.size() - count : size_t{0});
    // Mended after the masking, which reads the bytes as printed, and before the cut.
    const auto mended = invalid == InvalidBytes::Replaced ? mended_lines(lines, first) : std::vector<std::string>{};
    for (size_t i = first; i < lines.size(); ++i) {
        const std::string_view line =
            invalid == InvalidBytes::Replaced ? std::string_view(mended[i - first]) : lines[i];
        answer.push_back(kept_line_end(line, first_cut && i == passed_over));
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
    auto file = platform::File::open_for_reading(*found, platform::Links::Follow);
    if (!file) {
        if (file.error() == std::errc::no_such_file_or_directory) return fail("Log file not found");
        return fail(fmt::format("Failed to read log file: {}", file.error().message()));
    }
    // The gateway logs what it is configured with (a webhook's address, a key it was
    // refused): its lines reach the page masked, as every copy the panel makes does.
    register_gateway_secrets();
    auto answered = read_masked_log_lines(*file, count, InvalidBytes::Kept);
    if (!answered) return fail(fmt::format("Failed to read log file: {}", answered.error()));
    auto answer = fmt::format("{}", fmt::join(*answered, "\n"));
    if (!is_valid_utf8(answer)) return fail("Failed to read log file: stream did not contain valid UTF-8");
    return answer;
}

}  // namespace kestrun::gateway
