/*
 * Finds the gateway's state folder, its configuration file and the backup's name from environment
 * variables and from what exists at the moment of the call. No result is kept here, so a later
 * call may answer differently once files have appeared.
 */
#include "config/state_dir.h"

#include "base/json_text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrun::config {

namespace {

std::optional<fs::path> state_dir_from(const char* variable) {
    auto value = platform::env(variable);  // empty counts as unset
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return fs::path(*value);
}

}  // namespace

Result<fs::path> gateway_state_dir() {
    // A folder named by a variable is taken without checking that it exists, unlike the home
    // folders below.
    if (auto dir = state_dir_from("DRUMVALE_STATE_DIR")) return *dir;
    if (auto dir = state_dir_from("MORVANE_STATE_DIR")) return *dir;
    auto home = platform::home_dir();
    if (!home) return fail("Cannot find home directory");
    if (platform::path_exists(*home / ".drumvale")) return *home / ".drumvale";
    if (platform::path_exists(*home / ".morvane")) return *home / ".morvane";
    return *home / ".drumvale";
}

Result<fs::path> gateway_config_path() {
    const auto dir = TRY(gateway_state_dir());
    for (const char* name : {"drumvale.json", "drumvale.json5", "config.json", "config.json5"}) {
        if (platform::path_exists(dir / name)) return dir / name;
    }
    return dir / "drumvale.json";
}

fs::path config_backup_path(const fs::path& config) {
    fs::path backup = config;
    // drumvale.json and drumvale.json5 share one backup name, drumvale.json.bak.
    backup.replace_extension("json.bak");
    return backup;
}

}  // namespace kestrun::config
