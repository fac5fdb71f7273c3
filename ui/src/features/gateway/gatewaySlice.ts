// The gateway's part of the store: its status, how it runs and should run, and the
// actions that start, stop and restart it. The store is the one place that knows the
// gateway's state: the native "gateway-status" events (applyGatewayEvent) and the status
// answers feed it, ordered by the events' sequence numbers, and the start's follow-up,
// the main page and the auto-restart read it instead of asking the gateway themselves.
import { getToken } from "../account/service/token";
import { desktopOnly, invokeCommand, isDesktopHost } from "../../lib/hostBridge/hostBridge";
import { addLogEntry } from "../../lib/logger/logger";
import { after, commandCall, refresher, type Slice } from "../../store/sliceTools";
import { signalLabel } from "./exitSignal";
import type { DesiredGatewayState, GatewayStatus, GatewayStatusEvent, PortHolder, RunMode } from "./gatewayCommands";
import { applyEventTo, isStaleStatus, type RestartProgress } from "./gatewayEvents";
import { errorText } from "../../lib/errors/errorText";

// The native start's answer when a stop overtook it.
const START_CANCELLED = "Gateway start cancelled";

// Waits of the follow-ups, in milliseconds. A start that has not been seen running this
// long after the start command answered has failed ("The gateway did not start in time").
export const START_LIMIT_MS = 33_500;
export const STOP_REFRESH_MS = 1000;
export const RESTART_REFRESH_MS = 3000;

// Why the last start ended without a running gateway: the start's own error, the
// gateway's exit (its code, or the signal that ended it), another program holding the
// gateway's port, no gateway to start at all (a panel built without the gateway package,
// and none installed), or a start that never came up within the follow-up's checks.
export type GatewayFailureReason =
  | { kind: "error"; text: string }
  | { kind: "exited"; code: number | null; signal?: number }
  | { kind: "portTaken"; holder: PortHolder }
  | { kind: "gatewayMissing" }
  | { kind: "timeout" };

export interface GatewayFailure {
  reason: GatewayFailureReason;
  // The debug-log entry that records it, for the page's link there.
  logEntryId: number;
}

function failureLine(reason: GatewayFailureReason): string {
  if (reason.kind === "error") return `Gateway start failed: ${reason.text}`;
  if (reason.kind === "exited" && reason.code === null && reason.signal)
    return `Gateway was stopped by signal ${signalLabel(reason.signal)}`;
  if (reason.kind === "exited") return `Gateway exited (code ${reason.code ?? "unknown"})`;
  if (reason.kind === "portTaken") {
    const { name, pid } = reason.holder;
    return `Gateway start failed: port 18789 is in use by ${name ?? "another program"}${pid === null ? "" : ` (PID ${pid})`}`;
  }
  if (reason.kind === "gatewayMissing") return "Gateway start failed: no gateway is installed, and this panel carries no gateway package";
  return "Gateway did not start in time";
}

export interface GatewaySlice {
  gatewayStatus: GatewayStatus | null;
  gatewayLoading: boolean;
  runMode: RunMode;
  gatewayDesiredState: DesiredGatewayState;
  gatewayStarting: boolean;
  gatewayFailure: GatewayFailure | null;
  // Why a gateway that was starting or running ended unasked (its exit code or signal):
  // the first such end since the gateway last ran or a start was asked for by hand. The
  // automatic restarts keep it, so the page can say why they run while they do.
  gatewayCrash: GatewayFailureReason | null;
  // The number of the last event applied; a status answer older than it is dropped.
  gatewaySeq: number;
  // The auto-restart's starts in a row as the native side told them; null once the
  // gateway answers.
  gatewayRestart: RestartProgress | null;
  // The process of the last "started" event: the ends of others are not this gateway's.
  gatewayPid: number | null;
  // While the gateway is being switched to the account signed in (or to none, after Close
  // Wallet): its files take the token and a running gateway is restarted for it.
  gatewayAccountSwitch: boolean;
  // The restart for the account that the panel tells every page of (the "account-restart"
  // events): "begun" until its start was made, then "done" until the gateway answers; null
  // once it answers, ends or the restart failed.
  gatewayAccountRestart: "begun" | "done" | null;

  refreshGatewayStatus: () => Promise<void>;
  // One start at a time: a call while a start command runs waits for that one and shares
  // its outcome instead of starting again. `restartAttempt` numbers the auto-restart's.
  startGateway: (caller?: string, options?: { restartAttempt?: number }) => Promise<void>;
  // A native "gateway-status" event.
  applyGatewayEvent: (event: GatewayStatusEvent | null | undefined) => void;
  stopGateway: () => Promise<void>;
  restartGateway: (caller?: string) => Promise<void>;
  // Hands the gateway the token of the account now signed in, with its address (null:
  // none). Calls run one after the other, so the last account's token is the one that stays.
  followAccountInGateway: (token: string | null, account?: string | null) => Promise<void>;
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

type SetState = Parameters<Slice<GatewaySlice>>[0];
type GetState = Parameters<Slice<GatewaySlice>>[1];

// The store's one start: `start_gateway` with the service token, then the follow-up
// checks. A call while a start runs waits for that one and shares its outcome.
function singleStart(set: SetState, get: GetState): GatewaySlice["startGateway"] {
  // After the start command answered: one read of the status (a sandbox's start answers
  // once its gateway listens, and a gateway already running sends no new event), then
  // only the events: "ready" ends the start, an exit fails it. When neither has come by
  // START_LIMIT_MS, one last read decides; it is offline with a reason, never
  // "starting" for ever.
  async function followStart() {
    if (!get().gatewayStarting) return;
    await get().refreshGatewayStatus();
    if (!get().gatewayStarting) return;
    after(START_LIMIT_MS, () => {
      if (!get().gatewayStarting) return;
      void get()
        .refreshGatewayStatus()
        .then(() => {
          if (get().gatewayStarting) get().reportGatewayFailure({ kind: "timeout" });
        });
    });
  }

  const start = desktopOnly(
    () => console.log("[Store] Not running inside the desktop application: gateway not started"),
    async (restartAttempt?: number) => {
      // A start asked for by hand begins a new story; an automatic restart keeps the crash
      // it answers.
      set(restartAttempt ? { gatewayStarting: true, gatewayFailure: null } : { gatewayStarting: true, gatewayFailure: null, gatewayCrash: null });
      let answer: unknown;
      try {
        answer = await invokeCommand("start_gateway", {
          foreground: false,
          kestrunToken: getToken() ?? undefined,
          restartAttempt,
        });
      } catch (error) {
        // A stop recorded during the start ended it on purpose: nothing failed.
        if (errorText(error) === START_CANCELLED) {
          console.log("[Store] The gateway start was cancelled by a stop");
          set({ gatewayStarting: false });
          return;
        }
        console.error("[Store] Failed to start gateway:", error);
        // Another program on the gateway's port is the reason to tell, with its name: the
        // start cannot succeed while it stays; so is a panel with no gateway to start at
        // all (the start's own text goes to the log).
        await get().refreshGatewayStatus();
        const holder = get().gatewayStatus?.port_taken;
        if (holder) get().reportGatewayFailure({ kind: "portTaken", holder }, { error: errorText(error) });
        else if (get().gatewayStatus?.gateway_package === "missing")
          get().reportGatewayFailure({ kind: "gatewayMissing" }, { error: errorText(error) });
        else get().reportGatewayFailure({ kind: "error", text: errorText(error) });
        throw error;
      }
      console.log("[Store] start_gateway answered:", answer);
      await followStart();
    },
  );

  let running: Promise<void> | null = null;
  // The action itself: callerOf counts on being called from here.
  return async (caller, options) => {
    console.log(`[Store] startGateway called from ${callerOf(caller)} (desktop host: ${isDesktopHost()})`);
    if (running) {
      console.log("[Store] A gateway start is under way; waiting for it");
      return running;
    }
    running = start(options?.restartAttempt).finally(() => {
      running = null;
    });
    return running;
  };
}

// The account switch: one call at a time, in the order asked. A restart it made is no
// failure: the gateway's end is a stop the panel recorded, and its status is read again.
function accountFollower(set: SetState, get: GetState): GatewaySlice["followAccountInGateway"] {
  let queue: Promise<void> = Promise.resolve();
  let pending = 0;
  const follow = desktopOnly(undefined, async (token: string | null, account: string | null) => {
    try {
      const answer = await invokeCommand("switch_gateway_account", {
        kestrunToken: token ?? undefined,
        account: token && account ? account : undefined,
      });
      console.log("[Store] The gateway follows the account signed in:", answer);
      if (answer?.restarted) await get().refreshGatewayStatus();
    } catch (error) {
      console.error("[Store] Failed to switch the gateway to the account signed in:", error);
      get().reportGatewayFailure({ kind: "error", text: errorText(error) });
    }
  });
  return (token, account = null) => {
    pending += 1;
    set({ gatewayAccountSwitch: true });
    queue = queue
      .then(() => follow(token, account))
      .finally(() => {
        pending -= 1;
        if (pending === 0) set({ gatewayAccountSwitch: false });
      });
    return queue;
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
    gatewayCrash: null,
    gatewaySeq: 0,
    gatewayRestart: null,
    gatewayPid: null,
    gatewayAccountSwitch: false,
    gatewayAccountRestart: null,

    refreshGatewayStatus: refresher(
      set,
      "gatewayLoading",
      () => invokeCommand("get_gateway_status"),
      "Failed to get gateway status:",
      (status) => {
        // Taken before an event the store has already applied: that event is newer.
        if (isStaleStatus(status, get().gatewaySeq)) {
          console.log("[Store] Dropped a gateway status older than the last event");
          return;
        }
        // A running gateway ends a restart for the account once its start was made (before,
        // it may be the gateway about to be replaced).
        const restartOver = status?.running && get().gatewayAccountRestart === "done" ? { gatewayAccountRestart: null } : {};
        set(
          status?.running
            ? { gatewayStatus: status, gatewayStarting: false, gatewayFailure: null, gatewayRestart: null, gatewayCrash: null, ...restartOver }
            : { gatewayStatus: status },
        );
      },
    ),

    applyGatewayEvent: (event) => applyEventTo(event, get, set),

    startGateway: singleStart(set, get),

    stopGateway: desktopOnly(undefined, async () => {
      await commandCall("stop gateway", "stop_gateway");
      after(STOP_REFRESH_MS, () => void get().refreshGatewayStatus());
    }),

    restartGateway: async (caller) => {
      console.log(`[Store] restartGateway called from ${callerOf(caller)} (desktop host: ${isDesktopHost()})`);
      await restart();
    },

    followAccountInGateway: accountFollower(set, get),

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
