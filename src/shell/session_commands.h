#pragma once
#include "shell/command_table.h"

namespace kestrun::shell {

// get_autostart, set_autostart, load_crash_session, save_crash_session and
// clear_crash_session: short commands that run on the delivering thread.
void register_panel_session_commands(CommandTable& table);

}  // namespace kestrun::shell
