#pragma once
// Where the main agent works: the workspace root and the folders the panel shares with
// the agent inside it.
#include <filesystem>
#include <string>

#include "base/outcome.h"
#include "install/paths.h"

namespace kestrun::workspace {

namespace fs = std::filesystem;

// ".drumvale/workspace" in the home folder; without a home folder, in the per-user
// temporary folder. The gateway's state-directory variable never moves it.
Result<fs::path> workspace_dir();

inline constexpr const char* kFromApp = "from-app";
inline constexpr const char* kFromAi = "from-ai";
// Written by the agent during a task of several steps; the panel only reads it.
inline constexpr const char* kProgressFile = "_task.md";

inline fs::path from_app_dir(const fs::path& workspace) { return workspace / kFromApp; }
inline fs::path from_ai_dir(const fs::path& workspace) { return workspace / kFromAi; }

// The canonical root; error "Failed to resolve workspace root: {}".
Result<fs::path> canonical_workspace_root();

// The largest file the commands read into memory (setting WORKSPACE_MAX_BYTES).
uint64_t workspace_max_bytes();

// The refusal of a path that resolves outside the root.
inline constexpr const char* kOutsideWorkspace = "Access denied: path is outside workspace directory";

// A path as the interface receives it: UTF-8, invalid sequences replaced.
using install::path_text;

// A diagnostic line on the standard error stream ("[Workspace] ...").
void workspace_log(std::string_view line);

}  // namespace kestrun::workspace
