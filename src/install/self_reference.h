#pragma once
#include <filesystem>
#include "shell/events.h"
#include "shell/outcome.h"
namespace kestrun {
// Rebuilds the package's self-reference folder node_modules/drumvale (package.json,
// dist/plugin-sdk and the plugin-sdk.js alias) inside the installed gateway package.
Status build_self_reference(const App& app, const std::filesystem::path& package_dir);
}
