/*
 * Sends the start steps' lines to the gateway log: three wrappers fix the level handed to
 * gateway_log, and log_exists builds on info to record a path with its state.
 */
#include "gateway/start_log.h"

#include <fmt/format.h>

#include "install/paths.h"
#include "platform/files.h"
#include "shell/logs.h"

namespace kestrun::gateway::start_log {

void info(const App& app, std::string_view message) { gateway_log(app, "info", message); }
void warn(const App& app, std::string_view message) { gateway_log(app, "warn", message); }
void error(const App& app, std::string_view message) { gateway_log(app, "error", message); }

const char* yes_no(bool value) { return value ? "true" : "false"; }

void log_exists(const App& app, std::string_view tag, std::string_view name, const std::filesystem::path& path) {
    // The path is looked up as the line is written, so the answer holds for that moment only.
    info(app,
         fmt::format("{} {}={} exists={}", tag, name, install::path_text(path), yes_no(platform::path_exists(path))));
}

std::filesystem::path entry_script() { return install::bundled_drumvale_dir() / "dist" / "index.js"; }

}  // namespace kestrun::gateway::start_log
