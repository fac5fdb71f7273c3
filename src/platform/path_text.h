#pragma once
// A path as UTF-8 text, for messages and logs: never fails, whatever the path holds.
#include <filesystem>
#include <string>

namespace kestrun::platform {

// Linux: the path's bytes, each invalid UTF-8 sequence replaced by U+FFFD (utf8_lossy).
// Windows: the path's UTF-16, each unpaired surrogate replaced by U+FFFD.
std::string path_utf8(const std::filesystem::path& path);

}  // namespace kestrun::platform
