#pragma once
// Commands of the private runtime and the gateway's npm dependencies.
#include "shell/command_table.h"

namespace kestrun::install {

void register_install_runtime_commands(CommandTable& table);

}  // namespace kestrun::install
