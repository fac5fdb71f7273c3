/*
 * Binds command names to the container functions and turns their results into command answers. A
 * handler takes its declared arguments from the context, passes them on and converts the outcome,
 * errors included. What is decided here is the argument declarations and the values that stand in
 * for omitted optional arguments.
 */
#include "sandbox/docker/container_commands.h"

#include "sandbox/docker/creation.h"
#include "sandbox/docker/gateway_config.h"
#include "sandbox/docker/lifecycle.h"
#include "sandbox/docker/listing.h"
#include "shell/command_results.h"

namespace kestrun::sandbox {

namespace {

void register_listing(CommandTable& table) {
    table.add({"list_containers", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                   // A listing error leaves the handler here, before any row is built.
                   const auto listed = TRY(list_gateway_containers());
                   // Starting from an explicit array makes an empty listing answer [] where a
                   // default-constructed value would answer null.
                   ordered_json rows = ordered_json::array();
                   for (const auto& c : listed) rows.push_back(c.to_json());
                   return rows;
               }});
    table.add({"get_next_available_port", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return as_json(next_available_port()); }});
}

void register_lifecycle(CommandTable& table) {
    // Starting also needs the application object, unlike stopping and restarting, which work from
    // the id alone.
    table.add({"start_container", Mode::Async, {text("id")},
               [](CommandContext& c) -> CommandResult { return as_json(start_container(c.app, c.args.text("id"))); }});
    table.add({"stop_container", Mode::Async, {text("id")},
               [](CommandContext& c) -> CommandResult { return as_json(stop_container(c.args.text("id"))); }});
    table.add({"restart_container", Mode::Async, {text("id")},
               [](CommandContext& c) -> CommandResult { return as_json(restart_container(c.args.text("id"))); }});
    table.add({"get_container_logs", Mode::Async, {text("id"), opt_u32("lines")}, [](CommandContext& c) -> CommandResult {
                   // Without "lines" the last argument becomes 200. The cast only narrows the
                   // generic number, since opt_u32 has already declared the argument as a u32.
                   const auto lines = static_cast<uint32_t>(c.args.opt_number("lines").value_or(200));
                   return as_json(container_logs(c.args.text("id"), lines));
               }});
    table.add({"remove_container", Mode::Async, {text("id"), opt_bool("force")}, [](CommandContext& c) -> CommandResult {
                   // An omitted "force" means false, so a forced removal has to be asked for
                   // explicitly.
                   return as_json(remove_container(c.args.text("id"), c.args.opt_bool("force").value_or(false)));
               }});
}

void register_creation(CommandTable& table) {
    // The checker belongs to the argument declaration because read_container_config reads members
    // with at(), which throws on a missing key or a wrong type. Drop the check and bad input ends
    // in an exception instead of an error answer.
    table.add({"create_container", Mode::Async, {structured("config", check_container_config)},
               [](CommandContext& c) -> CommandResult {
                   const auto created = TRY(create_container(c.app, read_container_config(c.args.value("config"))));
                   return created.to_json();
               }});
    table.add({"initialize_drumvale_config", Mode::Async, {opt_text("containerName"), text("kestrunToken")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(initialize_drumvale_config(c.args.text("kestrunToken")));
               }});
    // Takes one name, while the next command takes a list; both end in enable_gateway_plugins, so
    // a change to enabling belongs there.
    table.add({"enable_container_plugin", Mode::Async, {text("pluginName")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(enable_gateway_plugins(std::string_view(c.args.text("pluginName"))));
               }});
    table.add({"enable_container_plugins", Mode::Async, {text_list("pluginNames")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(enable_gateway_plugins(c.args.texts("pluginNames")));
               }});
}

}  // namespace

void register_container_commands(CommandTable& table) {
    register_listing(table);
    register_lifecycle(table);
    register_creation(table);
}

}  // namespace kestrun::sandbox
