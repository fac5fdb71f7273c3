// The channel commands the store calls.
import type { Command, NoArgs } from "../../modules/hostBridge/commandMap";

// A channel account as listed; the store passes it through.
export type ChannelInfo = Record<string, unknown>;

// Which account of which channel.
interface ChannelAccount {
  channel: string;
  accountId: string;
}

export interface ChannelsCommands {
  list_channels: Command<NoArgs, ChannelInfo[]>;
  add_channel_account: Command<ChannelAccount & { config: unknown }, unknown>;
  remove_channel_account: Command<ChannelAccount, unknown>;
  set_channel_enabled: Command<ChannelAccount & { enabled: boolean }, unknown>;
  channel_logout: Command<ChannelAccount, unknown>;
  start_channel_login: Command<ChannelAccount, unknown>;
  clear_channel_credentials: Command<ChannelAccount, unknown>;
  // Switches the channel's gateway plugin on before a login.
  enable_container_plugin: Command<{ pluginName: string }, unknown>;
}
