// The configuration's commands (src/config/commands.cpp).
import type { Command, NoArgs } from "../../lib/hostBridge/commandMap";

// The gateway's configuration file, passed through whole.
export type GatewayConfig = Record<string, unknown>;

export interface ConfigCommands {
  config_exists: Command<NoArgs, unknown>;
  get_config_path_info: Command<NoArgs, unknown>;
  read_drumvale_config: Command<NoArgs, GatewayConfig>;
  write_drumvale_config: Command<{ config: GatewayConfig }, unknown>;
  get_config_value: Command<{ path: string }, unknown>;
  set_config_value: Command<{ path: string; value: unknown }, unknown>;
  // targets is the JSON text of the routing targets
  update_kestrun_targets: Command<{ targets: string; senderDeviceId: string }, unknown>;
}
