#pragma once
// The gateway's own command line (daemon install, channel logs) and its log file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "shell/runners.h"

namespace kestrun::gateway {

// A gateway command line ("drumvale onboard --install-daemon") as a command. With the
// launcher and the private runtime and entry script installed: the private node on the
// entry script with the words after "drumvale ", PATH = "<node folder>:<our PATH>".
// Otherwise the words themselves (so the bare `drumvale` from the search path), never
// through a shell. NO_COLOR=1 and NODE_NO_WARNINGS=1 either way.
Command gateway_cli_shell_command(std::string_view line);

// Runs the line with its output captured, at most `limit_seconds`. On expiry writes
// "[StatusCheck] drumvale command TIMED OUT after {}s, killing PID {}" to standard error,
// kills the child's whole process group and answers "Command timed out after {}s".
// Any exit code is a success here. The configuration's channel credentials are registered
// with the log masker first, and both streams come back masked.
std::expected<Captured, RunError> run_gateway_cli_line(double limit_seconds, std::string_view line);

// "Daemon installed successfully", or "Failed to run command: {}" /
// "Failed to install daemon: {stderr}".
Result<std::string> install_daemon();

// Always "Daemon management not supported on this platform".
Result<std::string> uninstall_daemon();

// The output of "drumvale channels logs --lines={}" (stdout then stderr, any exit code),
// or "Failed to get logs: {}". Default 200 lines.
Result<std::string> get_gateway_logs(std::optional<uint32_t> lines);

// The last `count` lines of a text, joined by "\n" (a "\r" before a line's end dropped).
std::string last_lines(std::string_view text, size_t count);

// The log is read backwards from its end in blocks of this size, so a read costs what it
// answers and at most one block more, however long the log has grown.
inline constexpr uint64_t kLogReadBlock = 64 * 1024;
// A log cut while it is read is read again, at most this often in all.
inline constexpr int kLogReadAttempts = 3;

// Every read of the log's last lines for the page or the debug log (read_drumvale_logs, the
// gateway's end, the look after its start) reads at most this much of the log's end,
// however long its lines: a progress display writes one line without a line feed for ever.
inline constexpr uint64_t kLogTailReadBytes = 2 * 1024 * 1024;
// Each line answered keeps at most this much of its end (the latest output), after
// kCutLineMark; so the gateway's end, 20 lines, stays far below an event's limit.
inline constexpr size_t kLogLineKeptBytes = 16 * 1024;
inline constexpr std::string_view kCutLineMark = "(cut) …";
// A read that stops inside a line answers nothing of its first bytes, this many: they are
// read so that a secret the read's start cut through is masked whole (the longest secret
// taken, 16 KiB, in its widest shape, JSON "\u00XX" escapes, with room to spare).
inline constexpr size_t kMaskContextBytes = 128 * 1024;

// A line as the reads answer it: at most kLogLineKeptBytes of its end (whole characters),
// after kCutLineMark when anything of it is left out (or `cut` says its start was).
std::string kept_line_end(std::string_view line, bool cut = false);

// What a read of a log's end found.
struct LogTail {
    std::string text;
    bool whole_lines = true;  // false: `text` begins inside a line
};

// The bytes of an open log from the start of its last `count` lines to its end, or its
// last `max_bytes` when those lines are longer. Only those are read, however long the log,
// and at most one block more; a log cut while it was read (emptied, rotated in place) is
// read again as it now is. A folder in the log's place is read as the system reads it,
// which answers what it is.
Result<LogTail> read_log_tail(platform::File& file, uint64_t count, uint64_t max_bytes);

// What a read of the log's last lines answers of bytes that are not UTF-8.
enum class InvalidBytes {
    Kept,      // as they are: the caller judges them (read_drumvale_logs refuses them)
    Replaced,  // each invalid sequence as U+FFFD (platform::utf8_lossy), so a bad byte costs
               // only itself: the lines around it, and its line's valid characters, stay
};

// The last `count` lines of an open log as they may be shown: read from its end within
// kLogTailReadBytes (less for a few lines: kMaskContextBytes and kLogLineKeptBytes for each
// line read, 576 KiB for the 20 of a gateway's end), with kSplitSecretLines lines more (or, when the read stops inside a
// line, kMaskContextBytes more) masked whole with them, so that a secret split over the
// first lines kept or cut by the read is masked on both sides; lines split as `last_lines`
// splits them; each line longer than kLogLineKeptBytes keeps its end after kCutLineMark, as
// does a first line whose start was not read. Fewer lines than asked when they do not fit.
// The masker reads the raw bytes; with InvalidBytes::Replaced each masked line is then made
// valid UTF-8 (masked again when that changed one), before it is cut to its end (so the cut
// still bounds it in bytes).
Result<std::vector<std::string>> read_masked_log_lines(platform::File& file, uint64_t count, InvalidBytes invalid);

// The last lines (default 500) of the first existing of ~/.drumvale/logs/drumvale.log,
// ~/.drumvale/drumvale.log, ~/.config/drumvale/logs/drumvale.log, as `last_lines` answers
// them from the whole text, within the bounds of `read_masked_log_lines`; the rest of the
// log is never read; the registered secrets (the gateway's, register_gateway_secrets) come
// back masked. A log that is not text is refused, not mended: when the lines answered hold
// bytes that are not UTF-8 (InvalidBytes::Kept), the answer is the error "Failed to read
// log file: stream did not contain valid UTF-8"; bytes before them, never read, are not
// judged. "Cannot find home directory", "Log file not found", "Failed to read log file: {}".
Result<std::string> read_drumvale_logs(std::optional<uint32_t> lines);

}  // namespace kestrun::gateway
