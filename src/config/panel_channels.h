#pragma once
// panel-channels.json: the channels and plugins the user switched on through the panel.
//
// The file is one JSON array of texts (names such as "telegram"), kept in the folder of
// the gateway configuration file; the order carries no meaning and names compare
// exactly (same bytes). Reading: a missing file, one that cannot be read, is not strict
// JSON, or is anything but an array of texts counts as an empty list. Writing: the
// array as pretty JSON with two-space indentation, through ConfigStore (the file's
// lock, an atomic replace, mode 0600).
//
// Users: the channel clean-up of the ensure pass reads it, the channel logout removes
// a name, the container's plugin enabling adds names (to the copy in the container
// configuration folder).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::config {

namespace fs = std::filesystem;

inline constexpr std::string_view kPanelChannelsFile = "panel-channels.json";

// `folder`/panel-channels.json.
fs::path panel_channels_path(const fs::path& folder);

// The file's names when it exists and is usable; nullopt when it is missing or unusable.
std::optional<std::vector<std::string>> load_panel_channels(const fs::path& folder);

// The user's list: the file's names, or an empty list when it is missing or unusable.
std::vector<std::string> read_panel_channels(const fs::path& folder);

// Appends each of `names` the list does not hold yet, under the file's lock; an unusable
// file counts as an empty list and is replaced. Writes only when a name was added;
// answers whether it wrote.
Result<bool> add_panel_channels(const fs::path& folder, const std::vector<std::string>& names);

// Removes the first element equal to `name`, under the file's lock, when the file is
// usable and holds it; anything else leaves the file as it is. Answers whether it wrote.
Result<bool> remove_panel_channel(const fs::path& folder, const std::string& name);

}  // namespace kestrun::config
