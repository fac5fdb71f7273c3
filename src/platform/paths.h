#pragma once
// Known folders of the user and of the running program.
#include <filesystem>
#include <optional>
#include <string>

#include "base/outcome.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

// The user's home folder: $HOME, else the password database.
std::optional<fs::path> home_dir();

// $XDG_DATA_HOME, else ~/.local/share (the local application-data folder).
std::optional<fs::path> local_data_dir();

// $XDG_CONFIG_HOME, else ~/.config.
std::optional<fs::path> config_home_dir();

// The per-user private folder "kestrun-<uid>" under $TMPDIR (else /tmp) that takes the
// place of the temporary directory: created 0700 on first use and refused when it is a
// link, belongs to another user or is open to others.
Result<fs::path> user_temp_dir();

// The folder for the user's downloads: $XDG_DOWNLOAD_DIR, else ~/Downloads; created
// (0700) when missing.
Result<fs::path> download_dir();

// A path in `folder` for a file the page names: only the name's last part is used ("."
// and ".." and an empty name become "download"), and " (n)" goes before the extension
// while that name is taken.
fs::path unused_file_name(const fs::path& folder, const std::string& suggested);

// The running executable's path.
Result<fs::path> executable_path();

// Reads an environment variable; empty values count as unset.
std::optional<std::string> env(const char* name);

// Sets an environment variable of this process; children started afterwards inherit it.
// Not safe while another thread reads the environment at the same moment.
void set_env(const char* name, const std::string& value);

}  // namespace kestrun::platform
