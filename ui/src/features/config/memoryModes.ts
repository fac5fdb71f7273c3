// The memory search's three modes and their stored form in the gateway configuration.
import { invokeCommand } from "../../lib/hostBridge/hostBridge";

export type MemoryMode = "off" | "basic" | "full";
export const MEMORY_MODES: readonly MemoryMode[] = ["off", "basic", "full"];

const BACKEND = "memory.backend";
const SEARCH_MODE = "memory.qmd.searchMode";

// "qmd" with the search mode "query" is full, "qmd" with anything else basic; any other
// backend off. A failed read leaves the tab at off.
export async function readMemoryMode(): Promise<MemoryMode> {
  try {
    if ((await invokeCommand("get_config_value", { path: BACKEND })) !== "qmd") return "off";
    return (await invokeCommand("get_config_value", { path: SEARCH_MODE })) === "query" ? "full" : "basic";
  } catch {
    return "off";
  }
}

// Off writes only the backend; basic and full write "qmd" and then their search mode.
export async function writeMemoryMode(mode: MemoryMode): Promise<void> {
  if (mode === "off") {
    await invokeCommand("set_config_value", { path: BACKEND, value: "builtin" });
    return;
  }
  await invokeCommand("set_config_value", { path: BACKEND, value: "qmd" });
  await invokeCommand("set_config_value", { path: SEARCH_MODE, value: mode === "full" ? "query" : "search" });
}
