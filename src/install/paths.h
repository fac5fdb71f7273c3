#pragma once
// Where the panel installs its private Node.js runtime and the gateway package, and the
// checks on what is installed there. Nothing is cached: every call looks again.
//
// Layout below the install root:
//   node/bin/node                               the private Node.js runtime
//   node/lib/node_modules/npm/bin/npm-cli.js    npm's entry script (marks a complete runtime)
//   drumvale/                                   the installed gateway package
//   drumvale/dist/index.js                      its entry script
//   drumvale/node_modules/drumvale/             the package's self-reference
//   bin/drumvale                                the launcher (sh script, 0755)
//   drumvale-skills/, tools/, qemu/
#include <filesystem>
#include <optional>
#include <string>

#include "base/outcome.h"

namespace kestrun::install {

namespace fs = std::filesystem;

// "Kestrun" in the local application-data folder; creates nothing.
fs::path app_data_dir();

// The private runtime's folder, node under the install root.
fs::path bundled_node_dir();

// The private Node.js executable, node/bin/node under the install root.
fs::path bundled_node_exe();

// npm's entry script inside the private runtime.
fs::path bundled_npm_cli();

// The installed gateway package, "drumvale" under the install root.
fs::path bundled_drumvale_dir();

// The folder of the launcher, bin under the install root.
fs::path bundled_bin_dir();

// Where the launcher lives, whether or not it exists.
fs::path bundled_wrapper_file();

// The launcher bin/drumvale under the install root when it exists.
std::optional<fs::path> bundled_wrapper_path();

// The installed custom skills, drumvale-skills under the install root.
fs::path bundled_skills_dir();

// The launcher, the gateway entry script and the node executable all exist.
bool bundled_files_ready();

// node/bin/node and npm's entry script both exist.
bool is_bundled_node_installed();

// package.json, dist/index.js and package-lock.json of the installed package all exist.
bool is_bundled_drumvale_installed();

// The mark that the last dependency installation finished (npm and the self-reference
// both), in the installed package: the SHA-256 (hex) of the lock file it installed from.
inline constexpr const char* kDepsCompleteMarkName = ".deps_complete";

// The SHA-256 (hex) of the installed package's package-lock.json.
Result<std::string> lock_file_digest();

// The package's node_modules holds the critical dependencies, and the completion mark
// names the lock file as it is now (an installation from before the mark, which left only
// ".deps_installed_at", counts as finished). Errors: "node_modules directory does not exist",
// "missing critical dependency: {}", "dependency installation did not complete",
// "package-lock.json changed since the dependencies were installed".
Status verify_drumvale_dependencies();
bool drumvale_dependencies_installed();

// bundled_files_ready and the dependencies are there.
bool bundled_install_complete();

// Paths as they go into JSON answers: invalid bytes become U+FFFD.
std::string path_text(const fs::path& path);

}  // namespace kestrun::install
