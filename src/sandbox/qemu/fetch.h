#pragma once
// The sandbox installer's two tools: a checked download with progress on the overall
// scale, and the runtime archive's unpacking (ZIP, or gzip-compressed tar by its magic).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/outcome.h"

namespace kestrun::sandbox {

namespace fs = std::filesystem;

// One progress report: the overall value and the file's own percentage.
using DownloadProgress = std::function<void(uint32_t overall, uint32_t percent)>;

// GETs `url` into the new file `destination` (created exclusively, 0600) and answers the
// SHA-256 of its bytes (lower-case hex). Reports only when the overall value
// (percent × span / 100 + base, percent clamped at 100) rose by 3 or more. Errors:
// "Download failed: {}", "HTTP {}", "Download error: {}", "Failed to create file: {}",
// "Write error: {}". A failed download leaves no file.
Result<std::string> download_to_file(const std::string& url, const fs::path& destination, uint32_t base,
                                     uint32_t span, const DownloadProgress& progress);

// Unpacks `archive` into the folder `target` (platform::unpack_archive). Only folders and
// regular files are made: links, absolute names and names with ".." are skipped; files
// under "bin/" get 0755, the others 0644, whatever the archive says.
Status extract_archive(const fs::path& archive, const fs::path& target);

}  // namespace kestrun::sandbox
