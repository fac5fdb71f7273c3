#pragma once
// Where the executable's modules (the panel module, the window module) are: beside the
// executable, else where an installation keeps them (lib/kestrun-panel/ beside bin/).
#include <filesystem>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::host {

Result<std::filesystem::path> module_path(std::string_view file);

}  // namespace kestrun::host
