#pragma once
// The QEMU sandbox's commands: check_qemu_installed, install_qemu_runtime, start_qemu_vm,
// get_qemu_vm_status, stop_qemu_vm, uninstall_qemu.
#include "shell/command_table.h"

namespace kestrun::sandbox {

void register_qemu_commands(CommandTable& table);

}  // namespace kestrun::sandbox
