// On Windows the io parts are linked into the executable: nothing to open.
#include "platform/io_module.h"

namespace kestrun::platform {

void set_io_module_path(const std::filesystem::path&) {}
bool io_module_separate() { return false; }
Status load_io_module() { return {}; }

}  // namespace kestrun::platform
