/*
 * Binds command names to the configuration functions, each with its mode, its declared arguments
 * and a lambda that takes the arguments from the context and calls the function. Functions that
 * answer a value return it directly, while the writing ones pass their outcome through
 * null_or_error. The lambdas capture nothing, so the table can keep them after registration ends.
 */
#include "config/commands.h"

#include "config/config_file.h"
#include "config/dotted_path.h"
#include "config/routing_targets.h"
#include "shell/command_results.h"

namespace kestrun::config {

void register_config_commands(CommandTable& table) {
    table.add({"config_exists", Mode::Async, {}, [](CommandContext&) -> CommandResult { return config_exists(); }});
    table.add({"get_config_path_info", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return get_config_path_info(); }});
    table.add({"read_drumvale_config", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return read_gateway_config(); }});
    // The declared argument name and the one read in the lambda are tied only by the same string,
    // so change both together.
    table.add({"write_drumvale_config", Mode::Async, {any("config")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(write_gateway_config(c.args.value("config")));
               }});
    table.add({"get_config_value", Mode::Async, {text("path")},
               [](CommandContext& c) -> CommandResult { return get_config_value(c.args.text("path")); }});
    table.add({"set_config_value", Mode::Async, {text("path"), any("value")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(set_config_value(c.args.text("path"), c.args.value("value")));
               }});
    table.add({"update_kestrun_targets", Mode::Async, {text("targets"), text("senderDeviceId")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(update_kestrun_targets(c.args.text("targets"), c.args.text("senderDeviceId")));
               }});
}

}  // namespace kestrun::config
