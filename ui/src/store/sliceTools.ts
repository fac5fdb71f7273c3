// What the store's slices share: their type, the console line of a failed command, the
// refresh of one list or record, and the follow-up timer.
import type { StateCreator } from "zustand";
import { desktopOnly, invokeCommand } from "../lib/hostBridge/hostBridge";
import type { CommandArgsParam, CommandName, CommandResult } from "../lib/hostBridge/commandMap";
import type { AppState } from "./appStore";

// One area's part of the store, made with access to the whole.
export type Slice<T> = StateCreator<AppState, [], [], T>;
type SetAppState = Parameters<Slice<unknown>>[0];

// The store's flags that say a refresh runs.
type LoadingFlag = "gatewayLoading" | "channelsLoading" | "skillsLoading" | "containersLoading";

export const after = (ms: number, fn: () => void) => setTimeout(fn, ms);

// A single command call that passes its failure on after the line "Failed to {what}:".
export async function commandCall<K extends CommandName>(
  what: string,
  cmd: K,
  ...args: CommandArgsParam<K>
): Promise<CommandResult<K> | undefined> {
  try {
    return await invokeCommand(cmd, ...args);
  } catch (error) {
    console.error(`Failed to ${what}:`, error);
    throw error;
  }
}

// A refresh: the flag while it runs; a failure keeps the previous value and logs. Outside
// the host only the flag is cleared.
export function refresher<T>(
  set: SetAppState,
  flag: LoadingFlag,
  fetch: () => Promise<T | undefined>,
  failure: string,
  keep: (answer: T) => void,
): () => Promise<void> {
  return desktopOnly(
    () => set({ [flag]: false } as Partial<AppState>),
    async () => {
      set({ [flag]: true } as Partial<AppState>);
      try {
        keep((await fetch()) as T);
      } catch (error) {
        console.error(failure, error);
      } finally {
        set({ [flag]: false } as Partial<AppState>);
      }
    },
  );
}
