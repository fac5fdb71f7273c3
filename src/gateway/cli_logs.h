#pragma once
// The gateway's own command line (daemon install, channel logs) and its log file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The bytes of an open log from the start of its last `count` lines to its end. Only those
// are read, however long the log, and at most one block more; a log cut while it was read
// (emptied, rotated in place) is read again as it now is. A folder or a device in the log's
// place is read as the system reads it, which answers what it is.
Result<std::string> read_log_tail(platform::File& file, uint64_t count);

// The last lines (default 500) of the first existing of ~/.drumvale/logs/drumvale.log,
// ~/.drumvale/drumvale.log, ~/.config/drumvale/logs/drumvale.log, as `last_lines` answers
// them from the whole text. The lines answered must be valid UTF-8; the rest of the log is
// never read; the registered secrets (the gateway's, register_gateway_secrets) come back
// masked. "Cannot find home directory", "Log file not found",
// "Failed to read log file: {}".
Result<std::string> read_drumvale_logs(std::optional<uint32_t> lines);

}  // namespace kestrun::gateway
