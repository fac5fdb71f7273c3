#pragma once
// The employee commands: add_local_employee, remove_local_employee, list_local_employees.
#include "shell/command_table.h"

namespace kestrun::workspace {

void register_employee_commands(CommandTable& table);

}  // namespace kestrun::workspace
