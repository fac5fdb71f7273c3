#pragma once
#include "shell/command_table.h"

namespace kestrun::setup {

// check_environment, needs_initial_setup, check_system, run_initial_setup,
// is_wizard_completed, mark_wizard_completed, install_nodejs, install_drumvale,
// get_node_install_instructions, run_onboard, run_offline_install.
void register_install_setup_commands(CommandTable& table);

}  // namespace kestrun::setup
