#pragma once
// The local markdown search tool, qmd, on the Bun runtime: whether it is there, its
// installation and removal for the user, and the index of the agents' folder. Every
// child runs by argument vector, never through a shell.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "shell/events.h"
#include "shell/runners.h"

namespace kestrun::workspace {

namespace fs = std::filesystem;

// The @types/node that qmd's own build step is given.
inline constexpr std::string_view kQmdTypesNode = "@types/node@22.10.2";
// The qmd version installed when QMD_PACKAGE_SOURCE is empty.
inline constexpr std::string_view kQmdVersion = "2.8.3";

// The qmd package name (QMD_PACKAGE) and what `bun install -g` receives.
std::string qmd_package();
std::string qmd_package_source();

// ~/.bun/bin/qmd, the launcher the panel writes.
fs::path qmd_launcher_path();
// qmd's entry script in Bun's global packages.
fs::path qmd_entry_script();
// ~/.drumvale/agents, indexed as one collection.
Result<fs::path> qmd_agents_dir();

// The launcher: "#!/bin/sh" and `exec '<bun>' '<qmd.js>' "$@"`, each path one
// single-quoted word.
std::string qmd_launcher_text(const fs::path& bun, const fs::path& entry);
// True for a file of that form, the only kind of qmd the panel removes.
bool is_panel_launcher(std::string_view text);

// The launcher when it is there, else `qmd` on the search path.
std::optional<fs::path> find_qmd();

// Runs qmd: Bun on the entry script when both are there, else the found qmd; "Failed to
// run qmd: {}" when nothing can be started.
Result<Captured> run_qmd(const std::vector<std::string>& args);

// {installed, version, path}.
ordered_json check_qmd_status();
// Answers the launcher's path; events "install-progress" with step "qmd".
Result<std::string> install_qmd(const App& app);
Status uninstall_qmd();
// Adds or updates the agents' collection, embeds for "full", answers qmd's status text.
Result<std::string> setup_qmd_index(const std::optional<std::string>& mode);

}  // namespace kestrun::workspace
