// The command table assembled from the areas' registrations, in order.
#include "app/commands.h"

#include "account/api_key_commands.h"
#include "account/memory_backup_commands.h"
#include "config/channels/commands.h"
#include "config/commands.h"
#include "gateway/commands.h"
#include "install/commands.h"
#include "install/runtime_commands.h"
#include "sandbox/commands.h"
#include "setup/commands.h"
#include "shell/host_queries.h"
#include "shell/logs.h"
#include "shell/session_commands.h"
#include "workspace/documents/commands.h"
#include "workspace/employee_commands.h"
#include "workspace/workspace_commands.h"

namespace kestrun {

// Adds to `table` without clearing it first. The commands of a new area reach command_table() only
// once its registration is called here.
void register_all_commands(CommandTable& table) {
    register_log_commands(table);
    shell::register_host_query_commands(table);
    config::register_config_commands(table);
    config::register_channel_commands(table);
    account::register_api_key_commands(table);
    install::register_install_commands(table);
    account::register_memory_backup_commands(table);
    install::register_install_runtime_commands(table);
    setup::register_install_setup_commands(table);
    shell::register_panel_session_commands(table);
    gateway::register_gateway_commands(table);
    sandbox::register_sandbox_commands(table);
    workspace::register_workspace_commands(table);
    workspace::register_employee_commands(table);
    workspace::register_document_commands(table);
}

const CommandTable& command_table() {
    // Built on the first call, once even if threads race for it, and const from then on. The
    // lambda is what allows the table to be filled before it becomes const. A registration must
    // not call command_table() itself, since it would re-enter this initialisation while it is
    // still running.
    static const CommandTable table = [] {
        CommandTable t;
        register_all_commands(t);
        return t;
    }();
    return table;
}

}  // namespace kestrun
