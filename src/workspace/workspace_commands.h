#pragma once
// The workspace commands of the interface: workspace files, task workspaces and media.
#include "shell/command_table.h"

namespace kestrun::workspace {

void register_workspace_commands(CommandTable& table);

}  // namespace kestrun::workspace
