/*
 * Fills the command table with the installation commands. The handlers are thin: each calls one
 * function of this namespace and hands back its answer, taking the application from the command
 * context where that function needs it.
 */
#include "install/commands.h"

#include "install/bundled_drumvale.h"
#include "install/manifest.h"
#include "install/paths.h"
#include "shell/command_results.h"

namespace kestrun::install {

ordered_json get_bundled_paths() {
    // ordered_json keeps keys in the order they are assigned, so the four lines below fix the
    // order of the answer. Nothing here checks that the paths exist.
    ordered_json out = ordered_json::object();
    out["install_dir"] = path_text(app_data_dir());
    out["node_path"] = path_text(bundled_node_exe());
    out["drumvale_path"] = path_text(bundled_drumvale_dir());
    out["bin_dir"] = path_text(bundled_bin_dir());
    return out;
}

void register_install_commands(CommandTable& table) {
    table.add({"get_bundled_paths", Mode::Async, {}, [](CommandContext&) -> CommandResult { return get_bundled_paths(); }});
    table.add({"is_bundled_node_installed", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return is_bundled_node_installed(); }});
    table.add({"is_bundled_drumvale_installed", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return is_bundled_drumvale_installed(); }});
    table.add({"get_bundled_manifest", Mode::Async, {},
               [](CommandContext& c) -> CommandResult { return get_bundled_manifest(c.app); }});
    table.add({"check_bundled_resources", Mode::Async, {},
               [](CommandContext& c) -> CommandResult { return as_json(check_bundled_resources(c.app)); }});
    // Runs with the default seams, whose stop token has no stop state, so no stop can be requested
    // through it.
    table.add({"install_bundled_drumvale", Mode::Async, {},
               [](CommandContext& c) -> CommandResult { return as_json(install_bundled_drumvale(c.app)); }});
}

}  // namespace kestrun::install
