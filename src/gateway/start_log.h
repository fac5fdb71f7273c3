#pragma once
// The lines the gateway start writes to the gateway log, shared by its steps (start.cpp,
// start_install.cpp, launch.cpp).
#include <filesystem>
#include <string_view>

#include "shell/events.h"

namespace kestrun::gateway::start_log {

void info(const App& app, std::string_view message);
void warn(const App& app, std::string_view message);
void error(const App& app, std::string_view message);

// "true" or "false".
const char* yes_no(bool value);

// "{tag} {name}={path} exists={true|false}".
void log_exists(const App& app, std::string_view tag, std::string_view name, const std::filesystem::path& path);

// The installed package's entry script, dist/index.js.
std::filesystem::path entry_script();

}  // namespace kestrun::gateway::start_log
