#pragma once
// The gateway core directory: the folder of `docker-compose.yml`, and the working folder
// of every compose and image-build command.
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::sandbox {

namespace fs = std::filesystem;

// The compose file the panel writes when no core directory has one (836 bytes). Both
// ports are published on the loopback interface only.
extern const std::string_view kComposeTemplate;

// Where a core directory is looked for, in order: DRUMVALE_CORE_PATH (set, not empty,
// valid UTF-8), then "pellmoor-core" in the home folder. Nothing relative to the folder
// the panel was started from is ever a candidate.
std::vector<fs::path> core_dir_candidates();

// ".drumvale/docker" in the home folder; without one, in the private temporary folder.
fs::path fallback_core_dir();

// The first candidate that resolves (links followed) and holds `docker-compose.yml`, as
// resolved; else the fallback folder, created with its parents, where the template is
// written when no compose file is there yet (an existing one is never rewritten).
// Error: "Failed to write docker-compose.yml: {}".
Result<fs::path> write_compose_file();

}  // namespace kestrun::sandbox
