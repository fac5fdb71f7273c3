#pragma once
// The panel's debug log, the interface log and the "backend-log" event.
//
// Both files live in the per-user temporary folder. Each line is written with one
// write() on a file opened for appending, so lines of concurrent writers never mix.
// The writers never fail: an entry that cannot be written is lost and nothing else.
// Never pass secrets: log lengths or "present/absent" instead.
#include <chrono>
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

void debug_log(std::string_view message);
void qemu_debug_log(std::string_view message);
void install_log(const App& app, std::string_view level, std::string_view message);
void gateway_log(const App& app, std::string_view level, std::string_view message);

// The command body: appends the interface's line and a line feed to panel-debug.log.
Status append_debug_log(std::string_view line);

void register_log_commands(CommandTable& table);

}  // namespace kestrun
