// The gateway's part of the store: its status, how it runs and should run, and the
// actions that start, stop and restart it with their follow-up checks.
import { getToken } from "../account/service/token";
import { desktopOnly, invokeCommand, isDesktopHost } from "../../lib/hostBridge/hostBridge";
import { addLogEntry } from "../../lib/logger/logger";
import { after, commandCall, refresher, type Slice } from "../../store/sliceTools";
import type { DesiredGatewayState, GatewayStatus, RunMode } from "./gatewayCommands";

// The native start's answer when a stop overtook it.
const START_CANCELLED = "Gateway start cancelled";

// Waits of the follow-ups, in milliseconds.
export const START_FIRST_CHECK_MS = 2000;
export const START_CHECK_INTERVAL_MS = 1500;
export const START_CHECKS = 21;
export const STOP_REFRESH_MS = 1000;
export const RESTART_REFRESH_MS = 3000;

// Why the last start ended without a running gateway: the start's own error, the
// gateway's exit, or a start that never came up within the follow-up's checks.
export type GatewayFailureReason =
  | { kind: "error"; text: string }
  | { kind: "exited"; code: number | null }
  | { kind: "timeout" };

export interface GatewayFailure {
  reason: GatewayFailureReason;
  // The debug-log entry that records it, for the page's link there.
  logEntryId: number;
}

function failureLine(reason: GatewayFailureReason): string {
  if (reason.kind === "error") return `Gateway start failed: ${reason.text}`;
  if (reason.kind === "exited") return `Gateway exited (code ${reason.code ?? "unknown"})`;
  return "Gateway did not start in time";
}

export interface GatewaySlice {
  gatewayStatus: GatewayStatus | null;
  gatewayLoading: boolean;
  runMode: RunMode;
  gatewayDesiredState: DesiredGatewayState;
  gatewayStarting: boolean;
  gatewayFailure: GatewayFailure | null;

  refreshGatewayStatus: () => Promise<void>;
  // One start at a time: a call while a start command runs waits for that one and shares
  // its outcome instead of starting again.
  startGateway: (caller?: string) => Promise<void>;
  stopGateway: () => Promise<void>;
  restartGateway: (caller?: string) => Promise<void>;
  refreshDesiredState: () => Promise<void>;
  setRunMode: (mode: RunMode) => Promise<void>;
  // Records why the gateway is not running (and ends a start under way); `details` go with
  // the debug-log entry (the gateway's last lines of output, say).
  reportGatewayFailure: (reason: GatewayFailureReason, details?: unknown) => void;
}

// Where an action was called from, for the store's console lines: the stack line of the
// action's caller (this function, the action, then its caller).
function callerOf(given?: string): string {
  if (given) return given;
  const lines = new Error().stack?.split("\n") ?? [];
  return lines[3]?.trim() ?? "unknown";
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

type SetState = Parameters<Slice<GatewaySlice>>[0];
type GetState = Parameters<Slice<GatewaySlice>>[1];

// The store's one start: `start_gateway` with the service token, then the follow-up
// checks. A call while a start runs waits for that one and shares its outcome.
function singleStart(set: SetState, get: GetState): (caller?: string) => Promise<void> {
  // Checks the status after a start until it runs, at most START_CHECKS times. Any status
  // seen running ends the start (the page's own poll may see it first): a stop after that
  // shows offline, not a start still under way.
  function followStart() {
    const check = async (n: number) => {
      if (!get().gatewayStarting) return;
      await get().refreshGatewayStatus();
      if (get().gatewayStatus?.running) {
        set({ gatewayStarting: false });
        return;
      }
      after(START_CHECK_INTERVAL_MS, () => {
        if (n + 1 < START_CHECKS) void check(n + 1);
        // The start's time is up: it is offline with a reason, never "starting" for ever.
        else if (get().gatewayStarting) get().reportGatewayFailure({ kind: "timeout" });
      });
    };
    after(START_FIRST_CHECK_MS, () => void check(0));
  }

  const start = desktopOnly(
    () => console.log("[Store] Not running inside the desktop application: gateway not started"),
    async () => {
      set({ gatewayStarting: true, gatewayFailure: null });
      let answer: unknown;
      try {
        answer = await invokeCommand("start_gateway", { foreground: false, kestrunToken: getToken() ?? undefined });
      } catch (error) {
        // A stop recorded during the start ended it on purpose: nothing failed.
        if (errorText(error) === START_CANCELLED) {
          console.log("[Store] The gateway start was cancelled by a stop");
          set({ gatewayStarting: false });
          return;
        }
        console.error("[Store] Failed to start gateway:", error);
        get().reportGatewayFailure({ kind: "error", text: errorText(error) });
        throw error;
      }
      console.log("[Store] start_gateway answered:", answer);
      followStart();
    },
  );

  let running: Promise<void> | null = null;
  // The action itself: callerOf counts on being called from here.
  return async (caller) => {
    console.log(`[Store] startGateway called from ${callerOf(caller)} (desktop host: ${isDesktopHost()})`);
    if (running) {
      console.log("[Store] A gateway start is under way; waiting for it");
      return running;
    }
    running = start().finally(() => {
      running = null;
    });
    return running;
  };
}

export const createGatewaySlice: Slice<GatewaySlice> = (set, get) => {
  const restart = desktopOnly(undefined, async () => {
    await commandCall("restart gateway", "restart_gateway", { kestrunToken: getToken() ?? undefined });
    after(RESTART_REFRESH_MS, () => void get().refreshGatewayStatus());
  });

  return {
    gatewayStatus: null,
    gatewayLoading: false,
    runMode: "native",
    gatewayDesiredState: "unknown",
    gatewayStarting: false,
    gatewayFailure: null,

    refreshGatewayStatus: refresher(
      set,
      "gatewayLoading",
      () => invokeCommand("get_gateway_status"),
      "Failed to get gateway status:",
      (status) =>
        set(
          status?.running
            ? { gatewayStatus: status, gatewayStarting: false, gatewayFailure: null }
            : { gatewayStatus: status },
        ),
    ),

    startGateway: singleStart(set, get),

    stopGateway: desktopOnly(undefined, async () => {
      await commandCall("stop gateway", "stop_gateway");
      after(STOP_REFRESH_MS, () => void get().refreshGatewayStatus());
    }),

    restartGateway: async (caller) => {
      console.log(`[Store] restartGateway called from ${callerOf(caller)} (desktop host: ${isDesktopHost()})`);
      await restart();
    },

    refreshDesiredState: desktopOnly(undefined, async () => {
      try {
        const answer = await invokeCommand("get_desired_gateway_state");
        if (answer === "running" || answer === "stopped" || answer === "unknown") set({ gatewayDesiredState: answer });
      } catch {
        // the state stays as it was; the auto-restart asks again
      }
    }),

    reportGatewayFailure: (reason, details) => {
      const entry = addLogEntry("error", "Gateway", failureLine(reason), details);
      set({ gatewayStarting: false, gatewayFailure: { reason, logEntryId: entry.id } });
    },

    setRunMode: desktopOnly(undefined, async (mode: RunMode) => {
      await commandCall("set run mode", "set_run_mode", { mode });
      set({ runMode: mode });
      await get().refreshGatewayStatus();
      if (mode === "container") await get().refreshContainers();
    }),
  };
};
