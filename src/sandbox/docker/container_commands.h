#pragma once
// The container commands: listing, lifecycle, creation, container-mode configuration.
#include "shell/command_table.h"

namespace kestrun::sandbox {

void register_container_commands(CommandTable& table);

}  // namespace kestrun::sandbox
