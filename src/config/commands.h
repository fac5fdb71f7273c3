#pragma once
// The configuration commands of the interface.
#include "shell/command_table.h"

namespace kestrun::config {

void register_config_commands(CommandTable& table);

}  // namespace kestrun::config
