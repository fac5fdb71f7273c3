// The memory backup's commands. The wallet key and the service token pass through
// unlogged.
#include "account/memory_backup_commands.h"

#include "account/memory_backup_collect.h"
#include "account/memory_backup_transfer.h"
#include "account/memory_restore.h"

namespace kestrun::account {

// Connects each command name to its function. TRY leaves a handler early with the error, so a
// failure becomes the command's own result. The names declared in an argument list must match
// those the handler reads.
void register_memory_backup_commands(CommandTable& table) {
    table.add({"check_local_memory_files", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                   return TRY(check_local_memory_files());
               }});
    table.add({"collect_memory_files", Mode::Async, {text("walletKey"), opt_text("lastHash")},
               [](CommandContext& c) -> CommandResult {
                   // No limits are passed, so all three come from the settings. When lastHash is
                   // absent, the "no_change" status can't occur and any set that is not empty and
                   // within the limits is sealed anew.
                   auto collected = TRY(collect_memory_files(c.args.text("walletKey"), c.args.opt_text("lastHash")));
                   return collect_result_json(collected);
               }});
    table.add({"upload_memory_backup", Mode::Async, {text("encryptedPath"), text("apiBase"), text("token")},
               [](CommandContext& c) -> CommandResult {
                   return TRY(upload_memory_backup(c.args.text("encryptedPath"), c.args.text("apiBase"),
                                                   c.args.text("token")));
               }});
    table.add({"download_and_restore", Mode::Async,
               {text("backupId"), text("walletKey"), text("apiBase"), text("token")},
               [](CommandContext& c) -> CommandResult {
                   // The restored result is turned into JSON only after the whole call succeeded.
                   auto restored = TRY(download_and_restore(c.args.text("backupId"), c.args.text("walletKey"),
                                                            c.args.text("apiBase"), c.args.text("token")));
                   return restore_result_json(restored);
               }});
    // A restore killed mid-way leaves its temporary files; the start removes them.
    table.at_start({"memory restore leftovers", [] {
                        // Without a home folder there is no root to sweep, so the step is skipped
                        // quietly and reports no error at the start.
                        if (auto root = home_state_dir()) sweep_restore_leftovers(*root);
                    }});
}

}  // namespace kestrun::account
