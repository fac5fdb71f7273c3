#pragma once
// Small file primitives with the safety every panel file needs: no following of links
// planted in our folders, private modes, one write per appended record.
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/outcome.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

// The two ways appending can fail, so callers can word each as they must.
enum class AppendFailure { Open, Write };
struct AppendError {
    AppendFailure stage;
    std::string text;  // the operating system's text
};

// Appends `data` with a single write() on a file opened O_APPEND, so records of concurrent
// writers never interleave. Creates the file with mode 0600; refuses a link in its place.
std::expected<void, AppendError> append_to_file(const fs::path& path, std::string_view data);

// Reads a whole file.
Result<std::string> read_file(const fs::path& path);

// Reads an open descriptor to its end (retrying interrupted reads); the error is the errno
// of the failed read. The descriptor stays open.
std::expected<std::string, int> read_to_end(int fd);

}  // namespace kestrun::platform
