#pragma once
// The gateway's own command line (its CLI), run by the channel and skill commands.
#include <string>
#include <vector>

#include "shell/runners.h"

namespace kestrun::install {

// The gateway's command line: the private runtime on the installed package when both
// exist, else the bare `drumvale` from the search path.
Command gateway_cli_command(const std::vector<std::string>& args);

}  // namespace kestrun::install
