#pragma once
// The employee commands: add_local_employee, remove_local_employee, list_local_employees,
// and the start's step that finishes changes a kill cut short (employee_recovery.h).
#include "shell/command_table.h"

namespace kestrun::workspace {

void register_employee_commands(CommandTable& table);

}  // namespace kestrun::workspace
