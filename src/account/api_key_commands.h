#pragma once
#include "shell/command_table.h"

namespace kestrun::account {

// save_user_api_key, delete_user_api_key, get_user_api_keys, get_api_preference,
// set_api_preference, get_supported_apis, get_missing_api_keys.
void register_api_key_commands(CommandTable& table);

}  // namespace kestrun::account
