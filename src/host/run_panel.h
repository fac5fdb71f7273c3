#pragma once
#include <string>
#include <vector>

namespace kestrun::host {

// Runs the panel in this process; returns the process's exit code. `args` are the
// process's arguments without the program path.
int run_panel(const std::vector<std::string>& args);

}  // namespace kestrun::host
