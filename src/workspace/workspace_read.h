#pragma once
// Reading a workspace file whole, with the size cap.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/outcome.h"
#include "platform/files.h"

namespace kestrun::workspace {

// The bytes of the regular file at the canonical `path`, opened without following a
// link. Errors are the reason alone (the system's text, or "file is larger than {limit}
// bytes" when the file has more than `room` bytes); callers put it into their texts.
// `room` is what is left of the cap `limit` (files read together share one cap).
Result<std::string> read_capped(const std::filesystem::path& path, uint64_t room, uint64_t limit);

// The same for a file already open (checked to be a regular file here).
Result<std::string> read_capped(platform::File& file, uint64_t room, uint64_t limit);

}  // namespace kestrun::workspace
