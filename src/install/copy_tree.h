#pragma once
// Copying the packaged resources into the install root: whole trees that may hold links
// (never followed, never copied) and single files that a just-stopped gateway may still
// hold busy (retried with growing waits).
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "base/outcome.h"

namespace kestrun::install {

namespace fs = std::filesystem;

struct CopySeams {
    // Copies one file over the destination; answers the system's error, empty on success.
    std::function<std::error_code(const fs::path& from, const fs::path& to)> copy_file;
    // The wait between two attempts on a busy file; answers false when `stop` ended it.
    std::function<bool(std::chrono::seconds, std::stop_token)> sleep;
    // A stop requested here ends a tree copy before its next entry, and the wait for a
    // busy file at once, with kRunCancelled.
    std::stop_token stop = {};
};

// The real file copy and a real sleep (inside a blocking section of the task pool) that a
// stop ends.
CopySeams default_copy_seams();

// Copies one regular file over the destination without following a link on either side;
// the destination takes the source's permission bits.
std::error_code copy_regular_file(const fs::path& from, const fs::path& to);

// A file in use by another process: text file busy (a running program) or device busy.
bool is_busy_error(const std::error_code& error);

// Up to six attempts; only a busy file is retried, after waits of 1 to 5 seconds.
// Error: "Failed to copy {source}: {error}", or kRunCancelled when the seams' stop ended
// a wait.
Status copy_file_retrying(const fs::path& from, const fs::path& to, const CopySeams& seams = default_copy_seams());

// Copies a file or a folder tree. Links and special files are skipped with a notice on
// standard error; the first error ends the copy and what was copied stays.
// Errors: "Source does not exist: {}", "Failed to create dir {}: {}", "Failed to read dir
// {}: {}", "Failed to read entry: {}" and those of copy_file_retrying; kRunCancelled when
// the seams' stop was requested (what was copied stays).
Status copy_dir_recursive(const fs::path& from, const fs::path& to, const CopySeams& seams = default_copy_seams());

}  // namespace kestrun::install
