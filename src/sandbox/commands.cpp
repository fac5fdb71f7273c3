/*
 * Fills the command table with the sandbox commands and then installs the services through which
 * other code reaches the containers. Each entry joins a name, a mode, the arguments it accepts and
 * a handler. The handlers are thin: they read arguments or the application from the context, call
 * a function of the sandbox layer and turn its result into JSON or a failure. Commands for QEMU
 * and containers are added to the same table by their own registration functions.
 */
#include "sandbox/commands.h"

#include "sandbox/docker/container_commands.h"
#include "sandbox/docker/images.h"
#include "sandbox/docker/mirrors.h"
#include "sandbox/docker/status.h"
#include "sandbox/host_resources.h"
#include "sandbox/qemu/commands.h"
#include "sandbox/services.h"
#include "shell/command_results.h"

namespace kestrun::sandbox {

namespace {

void register_docker_commands(CommandTable& table) {
    table.add({"check_docker_installed", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return docker_status().to_json(); }});
    // The timeout is optional: a call without timeoutSecs waits with a limit of 60, and a given
    // value is passed on as it is.
    table.add({"wait_for_docker", Mode::Async, {opt_u64("timeoutSecs")}, [](CommandContext& c) -> CommandResult {
                   return wait_for_docker(c.args.opt_number("timeoutSecs").value_or(60), real_docker_waits());
               }});
    table.add({"start_docker", Mode::Async, {}, [](CommandContext&) -> CommandResult { return as_json(start_docker()); }});
    table.add({"get_docker_install_instructions", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return docker_install_instructions(); }});
}

void register_image_commands(CommandTable& table) {
    // The application comes from the context of each call, so the handler captures nothing and
    // holds no reference that could outlive registration.
    table.add({"build_drumvale_image", Mode::Async, {},
               [](CommandContext& c) -> CommandResult { return as_json(build_gateway_image(c.app)); }});
    // A pull from a registry is not offered: this builds locally, whatever `useMirror` says.
    table.add({"pull_drumvale_image_with_progress", Mode::Async, {opt_bool("useMirror")},
               [](CommandContext& c) -> CommandResult { return as_json(build_gateway_image(c.app)); }});
    table.add({"check_drumvale_image", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return gateway_image_exists(); }});
    // The name stays registered but does no work: every call fails with this message, which points
    // the caller to the local build.
    table.add({"pull_drumvale_image", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                   return fail("Official setup uses local builds. Use 'Build Image' instead.");
               }});
    table.add({"build_browser_sandbox_image", Mode::Async, {},
               [](CommandContext& c) -> CommandResult { return as_json(build_browser_sandbox_image(c.app)); }});
    table.add({"check_browser_sandbox_image", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return browser_sandbox_image_exists(); }});
    table.add({"load_bundled_docker_image", Mode::Async, {},
               [](CommandContext& c) -> CommandResult { return as_json(load_bundled_image(c.app)); }});
    table.add({"get_drumvale_core_dir", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return as_json(drumvale_core_dir()); }});
}

void register_host_commands(CommandTable& table) {
    // The only command registered in this file as Sync; it just lists the mirrors in the order
    // china_mirrors gives them.
    table.add({"get_china_mirrors", Mode::Sync, {}, [](CommandContext&) -> CommandResult {
                   // Starting from an explicit array makes an empty list come out as [] and not as
                   // null.
                   ordered_json rows = ordered_json::array();
                   for (const auto& mirror : china_mirrors()) rows.push_back(mirror.to_json());
                   return rows;
               }});
    table.add({"configure_docker_mirror", Mode::Async, {text("mirrorUrl")}, [](CommandContext& c) -> CommandResult {
                   auto note = configure_docker_mirror(c.args.text("mirrorUrl"));
                   // There are three outcomes: an error fails the command with its text, a note is
                   // returned as a string, and success without a note returns null. The outer
                   // dereference is therefore valid only after this check, and the inner one only
                   // when a note is present.
                   if (!note) return fail(note.error());
                   return *note ? json(**note) : json(nullptr);
               }});
    table.add({"detect_china_network", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return detect_china_network(); }});
    table.add({"get_hardware_info", Mode::Async, {}, [](CommandContext&) -> CommandResult { return host_resources(); }});
}

}  // namespace

void register_sandbox_commands(CommandTable& table) {
    register_docker_commands(table);
    register_image_commands(table);
    register_host_commands(table);
    register_qemu_commands(table);
    register_container_commands(table);
    // The command table is built once, as the panel starts: the gateway runtime reaches
    // the containers through these services from then on.
    install_sandbox_services();
}

}  // namespace kestrun::sandbox
