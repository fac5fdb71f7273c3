#pragma once
// The Bun runtime that runs the markdown search tool: where it lives for the user
// (~/.bun/bin, packages in ~/.bun/install/global), and its installation from a pinned
// archive whose SHA-256 digest must match before anything of it is used.
#include <filesystem>
#include <optional>
#include <string>

#include "base/outcome.h"

namespace kestrun::workspace {

namespace fs = std::filesystem;

// ~/.bun/bin (the private temporary folder in place of home when home is unknown).
fs::path bun_bin_dir();
// ~/.bun/install/global, Bun's folder of global packages.
fs::path bun_global_dir();
// ~/.bun/bin/bun when it is there, else `bun` found on the search path.
std::optional<fs::path> find_bun();

struct BunArchive {
    std::string url;
    std::string sha256;  // hex; empty: nothing is downloaded
};
// The archive the settings name (BUN_ARCHIVE_URL, BUN_ARCHIVE_SHA256).
BunArchive configured_bun_archive();

// Downloads the archive into a private folder, checks its digest, and puts the one file
// named "bun" in it (zip or tar.gz) at ~/.bun/bin/bun, mode 0755. The error says why, in
// words that follow "Failed to install Bun: ".
Result<fs::path> install_bun(const BunArchive& archive);

// The file named "bun" of an archive on disk, written to `target` (mode 0755).
Status unpack_bun(const fs::path& archive, const fs::path& target);

}  // namespace kestrun::workspace
