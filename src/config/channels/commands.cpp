/*
 * Binds the command names the interface calls to the functions behind them for channels, accounts,
 * logins and skills. Each entry gives a name, a mode, the declared arguments and a lambda that
 * reads those arguments back from the CommandContext by the same names and passes them on. The
 * lambdas hold no logic of their own beyond turning the outcome into a CommandResult: as_json
 * where there is a value to answer, null_or_error where there is only success or an error.
 * Registration runs none of them; it only fills the table, group by group.
 */
#include "config/channels/commands.h"

#include "config/channels/accounts.h"
#include "config/channels/listing.h"
#include "config/channels/login.h"
#include "config/channels/skills.h"
#include "shell/command_results.h"

namespace kestrun::config {

namespace {

void register_listing_commands(CommandTable& table) {
    // The one Sync entry here: supported_channels just walks the catalogue, with no file to read
    // and no process to start. It cannot fail, so its JSON is returned without a wrapper.
    table.add({"get_supported_channels", Mode::Sync, {},
               [](CommandContext&) -> CommandResult { return supported_channels(); }});
    table.add({"list_channels", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return as_json(list_configured_channels()); }});
    // Needs c.app, unlike list_channels, because it runs the gateway's command line under
    // run_with_timeout.
    table.add({"list_channels_live", Mode::Async, {},
               [](CommandContext& c) -> CommandResult { return as_json(list_channels_live(c.app)); }});
    // Without accountId the status is that of the channel's first account. The function already
    // yields a JSON object or an error, hence no as_json.
    table.add({"get_channel_login_status", Mode::Async, {text("channel"), opt_text("accountId")},
               [](CommandContext& c) -> CommandResult {
                   return get_channel_login_status(c.args.text("channel"), c.args.opt_text("accountId"));
               }});
}

void register_account_commands(CommandTable& table) {
    // The handler passes the JSON of config on without looking into it, so its shape is a matter
    // for add_channel_account.
    table.add({"add_channel_account", Mode::Async, {text("channel"), text("accountId"), any("config")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(add_channel_account(c.app, c.args.text("channel"), c.args.text("accountId"),
                                                            c.args.value("config")));
               }});
    table.add({"remove_channel_account", Mode::Async, {text("channel"), text("accountId")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(
                       remove_channel_account(c.app, c.args.text("channel"), c.args.text("accountId")));
               }});
    table.add({"channel_logout", Mode::Async, {text("channel"), opt_text("accountId")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(channel_logout(c.app, c.args.text("channel"), c.args.opt_text("accountId")));
               }});
    // The declared kind and the accessor go together (text with text, boolean with boolean), so
    // changing an argument means changing both places.
    table.add({"set_channel_enabled", Mode::Async, {text("channel"), text("accountId"), boolean("enabled")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(set_channel_enabled(c.args.text("channel"), c.args.text("accountId"),
                                                            c.args.boolean("enabled")));
               }});
    table.add({"clear_channel_credentials", Mode::Async, {text("channel"), opt_text("accountId")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(clear_channel_credentials(c.args.text("channel"), c.args.opt_text("accountId")));
               }});
    // Answers with the text to show the user as soon as the terminal has been started. The login
    // goes on in that window, so success here does not mean the channel is linked.
    table.add({"start_channel_login", Mode::Async, {text("channel"), opt_text("accountId")},
               [](CommandContext& c) -> CommandResult {
                   return as_json(start_channel_login(c.args.text("channel"), c.args.opt_text("accountId")));
               }});
    // Starts the gateway's login without a terminal and with its output discarded; null means only
    // that the process started.
    table.add({"open_channel_login", Mode::Async, {text("channel")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(open_channel_login(c.args.text("channel")));
               }});
    // configure_channels only emits progress events and returns nothing, so the answer is null
    // whatever the names, an empty list included.
    table.add({"configure_channels", Mode::Async, {text_list("channels")}, [](CommandContext& c) -> CommandResult {
                   configure_channels(c.app, c.args.texts("channels"));
                   return nullptr;
               }});
}

void register_skill_commands(CommandTable& table) {
    table.add({"list_skills", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return as_json(list_configured_skills()); }});
    table.add({"list_skills_live", Mode::Async, {},
               [](CommandContext& c) -> CommandResult { return as_json(list_skills_live(c.app)); }});
    table.add({"get_skill_info", Mode::Async, {text("name")},
               [](CommandContext& c) -> CommandResult { return as_json(get_skill_info(c.args.text("name"))); }});
    table.add({"get_skill_dependencies", Mode::Async, {text("name")}, [](CommandContext& c) -> CommandResult {
                   return as_json(get_skill_dependencies(c.app, c.args.text("name")));
               }});
    // Answers with a value although it changes things, unlike the two setters below, which give
    // null or an error.
    table.add({"install_skill_deps", Mode::Async, {text("name")}, [](CommandContext& c) -> CommandResult {
                   return as_json(install_skill_deps(c.app, c.args.text("name")));
               }});
    table.add({"set_skill_enabled", Mode::Async, {text("name"), boolean("enabled")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(set_skill_enabled(c.args.text("name"), c.args.boolean("enabled")));
               }});
    table.add({"set_bundled_skills_allowlist", Mode::Async, {text_list("skills")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(set_bundled_skills_allowlist(c.args.texts("skills")));
               }});
}

}  // namespace

void register_channel_commands(CommandTable& table) {
    register_listing_commands(table);
    register_account_commands(table);
    register_skill_commands(table);
}

}  // namespace kestrun::config
