#pragma once
// Confining paths to a folder: the canonical form of a path and the test whether it lies
// inside a root, by whole components.
#include <filesystem>

#include "platform/files.h"

namespace kestrun::platform {

// The canonical form of a path: absolute, every link resolved, no "." or ".." component.
// Fails for a path that does not exist, and with std::errc::invalid_argument for a path
// holding a NUL character (the system would cut it there and look at another path).
IoResult<fs::path> canonical_path(const fs::path& path);

// Whether the canonical `path` lies inside the canonical `root`, the root itself
// included. Compared by whole components, never by text: "/w/workspace2" is not inside
// "/w/workspace".
bool lies_within(const fs::path& root, const fs::path& path);

// True when the path's text holds a NUL character.
bool holds_nul(const fs::path& path);

}  // namespace kestrun::platform
