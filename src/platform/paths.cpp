/*
 * Picks a file name inside the folder without creating anything, so the name is not reserved.
 */
#include "platform/paths.h"

#include <fmt/format.h>

namespace kestrun::platform {

fs::path unused_file_name(const fs::path& folder, const std::string& suggested) {
    auto slash = suggested.find_last_of("/\\");
    std::string name = slash == std::string::npos ? suggested : suggested.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = "download";
    fs::path candidate = folder / name;
    const fs::path base(name);
    const std::string stem = base.stem().string(), extension = base.extension().string();
    std::error_code ec;
    // The link itself is examined, so a dangling link also counts as taken. "a.tar.gz" becomes
    // "a.tar (1).gz".
    for (int n = 1; n < 10000 && fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
    return candidate;
}

}  // namespace kestrun::platform
