/*
 * Tests the disk beside the executable; the fallback comes back untested, so a returned path may
 * still name no file.
 */
#include "host/module_path.h"

#include "platform/paths.h"

namespace kestrun::host {

Result<std::filesystem::path> module_path(std::string_view file) {
    auto exe = TRY(platform::executable_path());
    const auto dir = exe.parent_path();
    std::error_code ec;
    auto path = dir / file;
    if (!std::filesystem::exists(path, ec)) path = dir.parent_path() / "lib/kestrun-panel" / file;
    return path;
}

}  // namespace kestrun::host
