// The API-key store's commands. The key text passes through unlogged.
#include "account/api_key_commands.h"

#include "account/api_catalogue.h"
#include "account/api_keys.h"
#include "shell/command_results.h"

namespace kestrun::account {

// Argument names appear twice, in the declared list and in the handler that reads them, and the
// two spellings have to agree. The handlers capture nothing; what they need comes from the context
// or is made in the call.
void register_api_key_commands(CommandTable& table) {
    table.add({"save_user_api_key", Mode::Async, {text("provider"), text("apiKey"), opt_text("walletAddress")},
               [](CommandContext& c) -> CommandResult {
                   // The address is declared optional, yet save_user_api_key refuses a save
                   // without one. The credential store and the clock are chosen here, so the
                   // function itself depends on neither.
                   return null_or_error(save_user_api_key(
                       c.args.text("provider"), c.args.text("apiKey"), c.args.opt_text("walletAddress"),
                       installation_key_encryption(), std::chrono::system_clock::now()));
               }});
    table.add({"delete_user_api_key", Mode::Async, {text("keyId")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(delete_user_api_key(c.args.text("keyId")));
               }});
    table.add({"get_user_api_keys", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                   return get_user_api_keys();
               }});
    table.add({"get_api_preference", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return as_json(get_api_preference()); }});
    table.add({"set_api_preference", Mode::Async, {text("preference")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(set_api_preference(c.args.text("preference")));
               }});
    // The one synchronous command: it builds its answer from a table in memory, while the others
    // load or update the panel configuration.
    table.add({"get_supported_apis", Mode::Sync, {}, [](CommandContext&) -> CommandResult {
                   return builtin_model_catalogue();
               }});
    table.add({"get_missing_api_keys", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                   return get_missing_api_keys();
               }});
}

}  // namespace kestrun::account
