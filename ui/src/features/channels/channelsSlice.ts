// The channels' part of the store: the list of channel accounts and the actions on one
// account, each but the login followed by a fresh list.
import { errorText } from "../../lib/errors/errorText";
import { desktopOnly, invokeCommand } from "../../lib/hostBridge/hostBridge";
import { commandCall, refresher, type Slice } from "../../store/sliceTools";
import type { ChannelInfo } from "./channelsCommands";

export interface ChannelsSlice {
  channels: ChannelInfo[];
  channelsLoading: boolean;
  // Why the last listing failed (the configuration reader's text); null after one that
  // answered. The list keeps what the last good listing gave.
  channelsError: string | null;

  refreshChannels: () => Promise<void>;
  addChannel: (channel: string, accountId: string, config: unknown) => Promise<void>;
  removeChannel: (channel: string, accountId: string) => Promise<void>;
  toggleChannel: (channel: string, accountId: string, enabled: boolean) => Promise<void>;
  logoutChannel: (channel: string, accountId: string) => Promise<void>;
  loginChannel: (channel: string, accountId: string) => Promise<void>;
}

export const createChannelsSlice: Slice<ChannelsSlice> = (set, get) => ({
  channels: [],
  channelsLoading: false,
  channelsError: null,

  refreshChannels: refresher(
    set,
    "channelsLoading",
    async () => {
      try {
        return await invokeCommand("list_channels");
      } catch (error) {
        set({ channelsError: errorText(error) });
        throw error;
      }
    },
    "Failed to list channels:",
    (channels) => set({ channels, channelsError: null }),
  ),

  addChannel: desktopOnly(undefined, async (channel: string, accountId: string, config: unknown) => {
    await commandCall("add channel", "add_channel_account", { channel, accountId, config });
    await get().refreshChannels();
  }),
  removeChannel: desktopOnly(undefined, async (channel: string, accountId: string) => {
    await commandCall("remove channel", "remove_channel_account", { channel, accountId });
    await get().refreshChannels();
  }),
  toggleChannel: desktopOnly(undefined, async (channel: string, accountId: string, enabled: boolean) => {
    await commandCall("toggle channel", "set_channel_enabled", { channel, accountId, enabled });
    await get().refreshChannels();
  }),
  logoutChannel: desktopOnly(undefined, async (channel: string, accountId: string) => {
    await commandCall("log out of channel", "channel_logout", { channel, accountId });
    await get().refreshChannels();
  }),
  loginChannel: desktopOnly(undefined, async (channel: string, accountId: string) => {
    await commandCall("start channel login", "start_channel_login", { channel, accountId });
  }),
});
