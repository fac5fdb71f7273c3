// The account's commands: the API-key store (src/account/api_key_commands.cpp) and the
// memory backup (src/account/memory_backup_commands.cpp).
import type { Command, NoArgs } from "../../lib/hostBridge/commandMap";

export interface AccountCommands {
  // API keys
  save_user_api_key: Command<{ provider: string; apiKey: string; walletAddress?: string }, unknown>;
  delete_user_api_key: Command<{ keyId: string }, unknown>;
  get_user_api_keys: Command<NoArgs, unknown>;
  get_api_preference: Command<NoArgs, unknown>;
  set_api_preference: Command<{ preference: string }, unknown>;
  get_supported_apis: Command<NoArgs, unknown>;
  get_missing_api_keys: Command<NoArgs, unknown>;

  // memory backup
  check_local_memory_files: Command<NoArgs, unknown>;
  collect_memory_files: Command<{ walletKey: string; lastHash?: string }, unknown>;
  upload_memory_backup: Command<{ encryptedPath: string; apiBase: string; token: string }, unknown>;
  download_and_restore: Command<{ backupId: string; walletKey: string; apiBase: string; token: string }, unknown>;
}
