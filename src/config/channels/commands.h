#pragma once
// The channel and skill commands of the interface.
#include "shell/command_table.h"

namespace kestrun::config {

void register_channel_commands(CommandTable& table);

}  // namespace kestrun::config
