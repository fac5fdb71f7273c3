// The command table assembled from the areas' registrations, in order.
#include "config/commands.h"
#include "gateway/commands.h"
#include "shell/command_table.h"
#include "shell/host_queries.h"
#include "shell/logs.h"

namespace kestrun {

void register_all_commands(CommandTable& table) {
    register_log_commands(table);
    register_host_query_commands(table);
    register_config_commands(table);
    register_gateway_commands(table);
}

}  // namespace kestrun
