/*
 * Adds five entries to the command table, each a thin adapter that passes a call to the autostart
 * or crash-session functions and turns what they return into a CommandResult.
 */
#include "shell/session_commands.h"

#include "shell/autostart.h"
#include "shell/command_results.h"
#include "shell/crash_session.h"

namespace kestrun::shell {

// The handlers capture nothing, so they hold no reference to anything local to this call.
void register_panel_session_commands(CommandTable& table) {
    table.add({"get_autostart", Mode::Sync, {},
               [](CommandContext&) -> CommandResult { return as_json(get_autostart()); }});
    // The argument is declared and read under the same name, so a rename must change both strings.
    table.add({"set_autostart", Mode::Sync, {boolean("enabled")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(set_autostart(c.args.boolean("enabled")));
               }});
    table.add({"load_crash_session", Mode::Sync, {},
               [](CommandContext&) -> CommandResult { return text_or_null(load_crash_session()); }});
    table.add({"save_crash_session", Mode::Sync, {text("data")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(save_crash_session(c.args.text("data")));
               }});
    table.add({"clear_crash_session", Mode::Sync, {},
               [](CommandContext&) -> CommandResult { return null_or_error(clear_crash_session()); }});
}

}  // namespace kestrun::shell
