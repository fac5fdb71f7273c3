#pragma once
// Replacing an installed folder (the runtime, the gateway package) without ever leaving a
// half-written one in its place: the new contents are built in a staging folder beside
// it, on the same file system, and swapped in by two renames once they are whole. What an
// interrupted attempt leaves behind (staging folders, the set-aside old folder, download
// folders) is cleared by `sweep_install_leftovers` the next time the install lock is taken.
#include <filesystem>
#include <string>

#include "base/outcome.h"

namespace kestrun::install {

namespace fs = std::filesystem;

// The names around an installed folder `<name>`: "<name>.staging-XXXXXX" while being
// built, "<name>.old-XXXXXX" while being set aside. Runtime downloads go to
// ".download-XXXXXX" in the install root.
std::string staging_prefix(const fs::path& target);
std::string set_aside_prefix(const fs::path& target);
inline constexpr const char* kDownloadPrefix = ".download-";

// A fresh, empty staging folder beside `target` ("Failed to create staging dir: {}").
Result<fs::path> make_staging_folder(const fs::path& target);

// Puts the whole `staging` folder in the place of `target`: the old folder (if any) is
// renamed aside, the staging folder renamed into place, and the old one removed. When the
// second rename fails the old folder is put back. Error: "Failed to replace {}: {}".
Status swap_into_place(const fs::path& staging, const fs::path& target);

// Clears what interrupted installs left in `install_root`: when an installed folder is
// missing but a set-aside copy of it exists, that copy is put back; every staging folder,
// set-aside copy and download folder is then removed. Failures are ignored (a read-only
// root keeps its leftovers). Callers hold the install lock.
void sweep_install_leftovers(const fs::path& install_root);

}  // namespace kestrun::install
