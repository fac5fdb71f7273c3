#pragma once
// Where the gateway keeps its state, and which file in it is the configuration.
// Nothing here creates anything; writers create the folder when they write.
#include <filesystem>

#include "base/outcome.h"

namespace kestrun::config {

namespace fs = std::filesystem;

// DRUMVALE_STATE_DIR, else the legacy MORVANE_STATE_DIR (a variable that is empty or not
// valid UTF-8 counts as unset), else ~/.drumvale when it exists, else ~/.morvane when it
// exists, else ~/.drumvale. Error: "Cannot find home directory".
Result<fs::path> gateway_state_dir();

// The first existing of drumvale.json, drumvale.json5, config.json, config.json5 in the
// state directory, else drumvale.json there.
Result<fs::path> gateway_config_path();

// The one-generation copy made before a write: the last extension becomes "json.bak"
// (drumvale.json5 -> drumvale.json.bak).
fs::path config_backup_path(const fs::path& config);


}  // namespace kestrun::config
