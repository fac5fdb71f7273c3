// The configuration's part of the store: the gateway's configuration file as last read or
// written.
import { desktopOnly, invokeCommand } from "../../lib/hostBridge/hostBridge";
import { commandCall, type Slice } from "../../store/sliceTools";
import type { GatewayConfig } from "./configCommands";

export interface ConfigSlice {
  config: GatewayConfig | null;
  configLoading: boolean;

  loadConfig: () => Promise<void>;
  saveConfig: (config: GatewayConfig) => Promise<void>;
}

export const createConfigSlice: Slice<ConfigSlice> = (set) => ({
  config: null,
  configLoading: false,

  loadConfig: desktopOnly(undefined, async () => {
    set({ configLoading: true });
    try {
      const config = await invokeCommand("read_drumvale_config");
      set({ config: config ?? null });
    } catch (error) {
      console.error("Failed to load config:", error);
    } finally {
      set({ configLoading: false });
    }
  }),
  saveConfig: desktopOnly(undefined, async (config: GatewayConfig) => {
    set({ configLoading: true });
    try {
      await commandCall("save config", "write_drumvale_config", { config });
      set({ config });
    } finally {
      set({ configLoading: false });
    }
  }),
});
