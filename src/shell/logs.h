#pragma once
// The panel's debug log, the interface log and the "backend-log" event.
//
// Both files live in the log folder (below). Each line is written with one write() on a
// file opened for appending without following a link, so lines of concurrent writers
// never mix. The writers never fail: an entry that cannot be written is lost and nothing
// else. Never pass secrets: log lengths or "present/absent" instead. Text copied from
// elsewhere (the gateway's output) has the registered secrets masked (shell/secrets.h)
// before it is written or sent.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/command_table.h"
#include "shell/events.h"

namespace kestrun {

inline constexpr const char* kDebugLogName = "kestrun-gateway-debug.log";
inline constexpr const char* kInterfaceLogName = "panel-debug.log";

// "[%Y-%m-%d %H:%M:%S] {tag}{message}\n" in local time.
std::string format_debug_line(std::chrono::system_clock::time_point when, std::string_view tag,
                              std::string_view message);

// The folder of the panel's logs: the per-user temporary folder when it is ours and
// private. When it is not (another user made it first, or it is a link or open to
// others), a fresh private folder with a unique name is made under the temporary folder
// once per process and the reason is logged there; never the shared folder itself.
Result<std::filesystem::path> log_folder();

// Cuts a log longer than `above` bytes down to its last `keep` bytes (from the first
// whole line) under the line "--- truncated ---". Reads and rewrites through descriptors
// that refuse a link in the log's place; anything else there is left alone.
void trim_log_file(const std::filesystem::path& log, std::uintmax_t above, std::uintmax_t keep);

void debug_log(std::string_view message);
void qemu_debug_log(std::string_view message);
void install_log(const App& app, std::string_view level, std::string_view message);
void gateway_log(const App& app, std::string_view level, std::string_view message);

// The command body: appends the interface's line and a line feed to panel-debug.log.
Status append_debug_log(std::string_view line);

void register_log_commands(CommandTable& table);

}  // namespace kestrun
