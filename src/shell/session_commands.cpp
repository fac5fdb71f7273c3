#include "shell/session_commands.h"

#include "shell/autostart.h"
#include "shell/crash_session.h"

namespace kestrun::shell {

void register_panel_session_commands(CommandTable& table) {
    table.add({"get_autostart", Mode::Sync, {}, [](CommandContext&) -> Result<json> {
                   return TRY(get_autostart());
               }});
    table.add({"set_autostart", Mode::Sync, {boolean("enabled")}, [](CommandContext& c) -> Result<json> {
                   TRY(set_autostart(c.args.boolean("enabled")));
                   return nullptr;
               }});
    table.add({"load_crash_session", Mode::Sync, {}, [](CommandContext&) -> Result<json> {
                   auto data = TRY(load_crash_session());
                   if (!data) return nullptr;
                   return *data;
               }});
    table.add({"save_crash_session", Mode::Sync, {text("data")}, [](CommandContext& c) -> Result<json> {
                   TRY(save_crash_session(c.args.text("data")));
                   return nullptr;
               }});
    table.add({"clear_crash_session", Mode::Sync, {}, [](CommandContext&) -> Result<json> {
                   TRY(clear_crash_session());
                   return nullptr;
               }});
}

}  // namespace kestrun::shell
