#pragma once
// The installation commands of the packaged resources and the install root.
#include "shell/command_table.h"

namespace kestrun::install {

// {install_dir, node_path, drumvale_path, bin_dir}, in that order.
ordered_json get_bundled_paths();

void register_install_commands(CommandTable& table);

}  // namespace kestrun::install
