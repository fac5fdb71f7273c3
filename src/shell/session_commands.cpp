#include "shell/session_commands.h"

#include "shell/autostart.h"
#include "shell/crash_session.h"

namespace kestrun {

void register_session_commands(CommandTable& table) {
    table.add({"get_autostart", Mode::Sync, {}, [](CommandContext&) -> Result<json> {
                   auto on = get_autostart();
                   if (!on) return fail(on.error());
                   return *on;
               }});
    table.add({"set_autostart", Mode::Sync, {boolean("enabled")}, [](CommandContext& c) -> Result<json> {
                   if (auto done = set_autostart(c.args.boolean("enabled")); !done) return fail(done.error());
                   return nullptr;
               }});
    table.add({"load_crash_session", Mode::Sync, {}, [](CommandContext&) -> Result<json> {
                   auto data = load_crash_session();
                   if (!data) return fail(data.error());
                   if (!*data) return nullptr;
                   return **data;
               }});
    table.add({"save_crash_session", Mode::Sync, {text("data")}, [](CommandContext& c) -> Result<json> {
                   if (auto done = save_crash_session(c.args.text("data")); !done) return fail(done.error());
                   return nullptr;
               }});
    table.add({"clear_crash_session", Mode::Sync, {}, [](CommandContext&) -> Result<json> {
                   if (auto done = clear_crash_session(); !done) return fail(done.error());
                   return nullptr;
               }});
}

}  // namespace kestrun
