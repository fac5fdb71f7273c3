#include "platform/paths.h"

#include <cstdlib>
#include <fmt/format.h>

namespace kestrun::platform {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

fs::path unused_file_name(const fs::path& folder, const std::string& suggested) {
    auto slash = suggested.find_last_of("/\\");
    std::string name = slash == std::string::npos ? suggested : suggested.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = "download";
    fs::path candidate = folder / name;
    const fs::path base(name);
    const std::string stem = base.stem().string(), extension = base.extension().string();
    std::error_code ec;
    for (int n = 1; n < 10000 && fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
    return candidate;
}

}  // namespace kestrun::platform
