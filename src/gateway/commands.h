#pragma once
// The gateway runtime's commands: run mode, desired state, stop, status and probes, the
// gateway's command line and logs, the token, session files and message records.
#include "shell/command_table.h"

namespace kestrun::gateway {

void register_gateway_commands(CommandTable& table);

}  // namespace kestrun::gateway
