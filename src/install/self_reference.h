#pragma once
// The installed gateway package's copy of itself in its own node_modules.
#include <filesystem>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::install {

// Rebuilds the package's self-reference folder node_modules/drumvale (package.json,
// dist/plugin-sdk and the plugin-sdk.js alias) inside the installed gateway package.
Status build_self_reference(const App& app, const std::filesystem::path& package_dir);

}  // namespace kestrun::install
