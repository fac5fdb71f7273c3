#pragma once
#include <string>
#include <vector>

#include "shell/command_table.h"

namespace kestrun::host {

// Runs the panel in this process with the given commands; returns the process's exit
// code. `args` are the process's arguments without the program path.
int run_panel(const std::vector<std::string>& args, CommandSource commands);

}  // namespace kestrun::host
