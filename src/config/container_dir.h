#pragma once
// The container configuration folder and the container token file in it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::config {

namespace fs = std::filesystem;

// DRUMVALE_CONFIG_DIR when set, not empty and valid UTF-8; else ".drumvale" in the home
// folder; with no home at all, ".drumvale" in the per-user private temporary folder
// (never a folder shared with other users). Creates nothing.
fs::path container_config_dir();

// DRUMVALE_WORKSPACE_DIR when set, not empty and valid UTF-8; else "workspace" in the
// container configuration folder. Creates nothing.
fs::path container_workspace_dir();

// drumvale.json in the container configuration folder.
fs::path container_config_file();

// Whether container_config_file() is the gateway configuration itself, also through a
// link (the default: both are ~/.drumvale/drumvale.json, which every start writes).
bool container_config_is_gateway_config();

// The member `name` of ".panel-tokens.json" in the container configuration folder when
// the file holds a JSON object whose member is a text; none in every other case.
std::optional<std::string> read_container_token(std::string_view name);

// Sets the member `name` and rewrites the file through the configuration store (locked,
// atomic, 0600). A file that cannot be read, is not JSON or holds a member that is not a
// text counts as empty. "Failed to serialize tokens: {}", "Failed to write tokens: {}".
Status save_container_token(std::string_view name, std::string_view token);

// Deletes the member `name` and rewrites the file (a corrupt file becomes {}); a missing
// file is left missing. "Failed to read tokens: {}" when the file cannot be read.
Status remove_container_token(std::string_view name);

}  // namespace kestrun::config
