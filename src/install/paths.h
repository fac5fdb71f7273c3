#pragma once
// Where the panel installs its private Node.js runtime and the gateway package.
#include <filesystem>
#include <optional>

namespace kestrun {

namespace fs = std::filesystem;

// "Kestrun" in the local application-data folder; creates nothing.
fs::path app_data_dir();

// The private Node.js executable, node/bin/node under the install root.
fs::path bundled_node_exe();

// The installed gateway package, "drumvale" under the install root.
fs::path bundled_drumvale_dir();

// The launcher bin/drumvale under the install root when it exists.
std::optional<fs::path> bundled_wrapper_path();

}  // namespace kestrun
