/*
 * Passes the path's native wide text straight to the shared UTF-8 conversion.
 */
#include "platform/path_text.h"

#include "platform/windows/system.h"

namespace kestrun::platform {

std::string path_utf8(const std::filesystem::path& path) { return windows::to_utf8(path.native()); }

}  // namespace kestrun::platform
