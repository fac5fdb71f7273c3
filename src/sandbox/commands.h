#pragma once
#include "shell/command_table.h"

namespace kestrun::sandbox {

// Docker status and start-up, images, registry mirrors, host resources.
void register_sandbox_commands(CommandTable& table);

}  // namespace kestrun::sandbox
