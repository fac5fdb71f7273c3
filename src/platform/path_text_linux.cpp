/*
 * Passes the path's native bytes straight to the lossy UTF-8 conversion.
 */
#include "platform/path_text.h"

#include "platform/text.h"

namespace kestrun::platform {

std::string path_utf8(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace kestrun::platform
