// The memory backup's commands. The wallet key and the service token pass through
// unlogged.
#include "account/memory_backup_commands.h"

#include "account/memory_backup_collect.h"
#include "account/memory_backup_transfer.h"
#include "account/memory_restore.h"

namespace kestrun {

void register_memory_backup_commands(CommandTable& table) {
    table.add({"check_local_memory_files", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                   auto count = account::check_local_memory_files();
                   if (!count) return fail(count.error());
                   return *count;
               }});
    table.add({"collect_memory_files", Mode::Async, {text("walletKey"), opt_text("lastHash")},
               [](CommandContext& c) -> CommandResult {
                   auto result = account::collect_memory_files(c.args.text("walletKey"), c.args.opt_text("lastHash"));
                   if (!result) return fail(result.error());
                   return account::to_json(*result);
               }});
    table.add({"upload_memory_backup", Mode::Async, {text("encryptedPath"), text("apiBase"), text("token")},
               [](CommandContext& c) -> CommandResult {
                   auto cid = account::upload_memory_backup(c.args.text("encryptedPath"), c.args.text("apiBase"),
                                                            c.args.text("token"));
                   if (!cid) return fail(cid.error());
                   return *cid;
               }});
    table.add({"download_and_restore", Mode::Async,
               {text("backupId"), text("walletKey"), text("apiBase"), text("token")},
               [](CommandContext& c) -> CommandResult {
                   auto restored = account::download_and_restore(c.args.text("backupId"), c.args.text("walletKey"),
                                                                 c.args.text("apiBase"), c.args.text("token"));
                   if (!restored) return fail(restored.error());
                   return account::to_json(*restored);
               }});
}

}  // namespace kestrun
