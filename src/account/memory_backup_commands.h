#pragma once
#include "shell/command_table.h"

namespace kestrun::account {

// check_local_memory_files, collect_memory_files, upload_memory_backup,
// download_and_restore.
void register_memory_backup_commands(CommandTable& table);

}  // namespace kestrun::account
