/*
 * Connects the QEMU sandbox's functions to the command table. Each handler reads its optional
 * arguments, calls one operation and turns the outcome into JSON, null or an error. The handlers
 * keep no state of their own; those that need the machine get a fresh real_vm_host() on each call.
 */
#include "sandbox/qemu/commands.h"

#include "sandbox/qemu/install.h"
#include "sandbox/qemu/vm.h"
#include "shell/command_results.h"

namespace kestrun::sandbox {

void register_qemu_commands(CommandTable& table) {
    table.add({"check_qemu_installed", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                   const auto status = check_qemu_installed(real_vm_host());
                   auto answer = status.to_json();
                   // This reference points into answer, so add no further member to answer while
                   // it is in use: ordered_json keeps members in a vector, which may move them as
                   // it grows.
                   auto& missing = answer["missing_digests"] = ordered_json::array();
                   for (const auto& [file, variable] :
                        missing_install_digests(status.qemu_installed, status.vm_image_installed))
                       missing.push_back(ordered_json{{"file", file}, {"setting", variable}});
                   return answer;
               }});
    table.add({"install_qemu_runtime", Mode::Async, {opt_bool("useChinaMirror")}, [](CommandContext& c) -> CommandResult {
                   return as_json(install_qemu_runtime(c.app, c.args.opt_bool("useChinaMirror")));
               }});
    table.add({"start_qemu_vm", Mode::Async, {opt_u16("port")}, [](CommandContext& c) -> CommandResult {
                   auto port = c.args.opt_number("port");
                   // The argument is declared with opt_u16, which the narrowing cast relies on. An
                   // absent port is passed on as nullopt, leaving the choice to start_vm.
                   auto started = start_vm(port ? std::optional<uint16_t>(static_cast<uint16_t>(*port)) : std::nullopt,
                                           real_vm_host());
                   if (!started) return fail(started.error());
                   return started->to_json();
               }});
    table.add({"get_qemu_vm_status", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return vm_status(real_vm_host()).to_json(); }});
    table.add({"stop_qemu_vm", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                   stop_vm();
                   return nullptr;
               }});
    table.add({"uninstall_qemu", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return null_or_error(uninstall_qemu()); }});
}

}  // namespace kestrun::sandbox
