#pragma once
// The top floor: every area's commands in one table.
#include "shell/command_table.h"

namespace kestrun {

// Every command of the product, assembled from the areas' registrations on first use.
const CommandTable& command_table();
void register_all_commands(CommandTable& table);

}  // namespace kestrun
