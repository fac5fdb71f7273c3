/*
 * Fills the command table with the setup commands, each row giving a name, a mode, the accepted
 * arguments and a handler. Handlers that only report return their value or its JSON, while those
 * that act turn a Status into null or an error through null_or_error.
 */
#include "setup/commands.h"

#include "setup/environment.h"
#include "setup/global_drumvale.h"
#include "setup/global_node.h"
#include "setup/initial_setup.h"
#include "setup/offline_install.h"
#include "shell/command_results.h"

namespace kestrun::setup {

namespace {

// Drops the parsed options and keeps only success or failure, so the argument check and the
// handler obey one parser.
Status setup_options_shape(const json& value) {
    TRY(parse_setup_options(value));
    return {};
}

// Parses the options again because the shape check hands nothing on; if that fails, the setup is
// not started.
CommandResult initial_setup(CommandContext& c) {
    auto options = parse_setup_options(c.args.value("options"));
    if (!options) return fail(options.error());
    return null_or_error(run_initial_setup(c.app, *options));
}

}  // namespace

void register_install_setup_commands(CommandTable& table) {
    table.add({"check_environment", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return check_environment().to_json(); }});
    // Costs as much as check_environment, since the whole check runs to give this one flag.
    table.add({"needs_initial_setup", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return needs_initial_setup(); }});
    table.add({"check_system", Mode::Async, {}, [](CommandContext&) -> CommandResult { return check_system().to_json(); }});
    // The argument name must stay equal to the key that initial_setup reads.
    table.add({"run_initial_setup", Mode::Async, {structured("options", setup_options_shape)}, initial_setup});
    table.add({"is_wizard_completed", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return is_wizard_completed(); }});
    table.add({"mark_wizard_completed", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return null_or_error(mark_wizard_completed()); }});
    table.add({"install_nodejs", Mode::Async, {},
               [](CommandContext& c) -> CommandResult { return null_or_error(install_nodejs(c.app)); }});
    table.add({"install_drumvale", Mode::Async, {},
               [](CommandContext& c) -> CommandResult { return null_or_error(install_drumvale(c.app)); }});
    table.add({"get_node_install_instructions", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return get_node_install_instructions(); }});
    // The declared name and the one read in the handler must change together.
    table.add({"run_onboard", Mode::Async, {boolean("installDaemon")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(run_onboard(c.app, c.args.boolean("installDaemon")));
               }});
    table.add({"run_offline_install", Mode::Async, {},
               [](CommandContext& c) -> CommandResult { return null_or_error(run_offline_install(c.app)); }});
}

}  // namespace kestrun::setup
