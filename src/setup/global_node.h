#pragma once
// The global installation road, Node.js half: the release unpacked into ~/.drumvale/node,
// its bin folder put before this process's PATH and, once, into ~/.profile.
#include <filesystem>
#include <string>

#include "base/outcome.h"
#include "install/download.h"
#include "shell/events.h"

namespace kestrun::setup {

// ~/.drumvale/node/node-v22.22.1-linux-x64 (the node folder), from the home folder.
std::filesystem::path global_node_folder(const std::filesystem::path& home);

// The line that puts the node folder's bin first: export PATH="<folder>/bin:$PATH", the
// folder escaped for sh's double quotes.
std::string profile_path_line(const std::filesystem::path& node_folder);

// Appends `line` to the file unless a line of the file is already exactly it. Creates
// the file (0644) when missing.
Status add_line_once(const std::filesystem::path& file, const std::string& line);

// Fetches node-v22.22.1-linux-x64.tar.gz from the official source setting, checks its
// SHA-256 like the private runtime's download (no digest: nothing is installed), unpacks
// it with the system tar into ~/.drumvale/node and adds its bin folder to PATH.
// "install-progress" events with step "nodejs": 5, 50, 80, 100.
Status install_nodejs(const App& app, const install::DownloadLimits& limits = install::DownloadLimits::from_settings());

}  // namespace kestrun::setup
