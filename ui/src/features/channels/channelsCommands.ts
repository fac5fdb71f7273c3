// The channel commands the store calls.
import type { Command, NoArgs } from "../../lib/hostBridge/commandMap";

// A channel account as listed; the store passes it through.
export type ChannelInfo = Record<string, unknown>;

// Which account of which channel.
interface ChannelAccount {
  channel: string;
  accountId: string;
}

// A channel, and one of its accounts when given (else the channel's default).
interface ChannelMaybeAccount {
  channel: string;
  accountId?: string;
}

export interface ChannelsCommands {
  list_channels: Command<NoArgs, ChannelInfo[]>;
  add_channel_account: Command<ChannelAccount & { config: unknown }, unknown>;
  remove_channel_account: Command<ChannelAccount, unknown>;
  set_channel_enabled: Command<ChannelAccount & { enabled: boolean }, unknown>;
  channel_logout: Command<ChannelMaybeAccount, unknown>;
  start_channel_login: Command<ChannelMaybeAccount, unknown>;
  clear_channel_credentials: Command<ChannelMaybeAccount, unknown>;
  // Switches the channel's gateway plugin on before a login.
  enable_container_plugin: Command<{ pluginName: string }, unknown>;

  // not called by the page
  get_channel_login_status: Command<ChannelMaybeAccount, unknown>;
  get_supported_channels: Command<NoArgs, unknown>;
  list_channels_live: Command<NoArgs, unknown>;
  configure_channels: Command<{ channels: string[] }, unknown>;
  open_channel_login: Command<{ channel: string }, unknown>;
  enable_container_plugins: Command<{ pluginNames: string[] }, unknown>;
}
