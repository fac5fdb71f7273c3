/*
 * Registers the commands that install the private Node runtime and that check or install the
 * gateway's npm dependencies. Each handler only passes its arguments on and converts the outcome
 * into a command result.
 */
#include "install/runtime_commands.h"

#include "install/node_runtime.h"
#include "install/npm_dependencies.h"
#include "shell/command_results.h"

namespace kestrun::install {

void register_install_runtime_commands(CommandTable& table) {
    table.add({"install_bundled_node", Mode::Async, {opt_bool("useChinaMirror")},
               [](CommandContext& ctx) -> CommandResult {
                   return as_json(install_bundled_node(ctx.app, ctx.args.opt_bool("useChinaMirror")));
               }});
    // The answer is returned directly as a JSON value, while both installs pass their outcome
    // through a converting helper.
    table.add({"check_drumvale_dependencies", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return ordered_json(drumvale_dependencies_installed()); }});
    table.add({"install_drumvale_dependencies", Mode::Async, {opt_bool("useChinaMirror")},
               [](CommandContext& ctx) -> CommandResult {
                   return null_or_error(install_drumvale_dependencies(ctx.app, ctx.args.opt_bool("useChinaMirror")));
               }});
}

}  // namespace kestrun::install
