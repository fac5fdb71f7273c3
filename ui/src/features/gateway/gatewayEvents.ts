// What a native "gateway-status" event does to the store. Events come in the order they
// were sent, numbered by `seq`; the store keeps the last number so that a status answer
// taken before an event it has applied (an older view) never overwrites it.
import type { AppState } from "../../store/appStore";
import { EXHAUSTED_TEXT } from "./autoRestart";
import type { GatewayStatus, GatewayStatusEvent } from "./gatewayCommands";
import type { GatewayFailureReason } from "./gatewaySlice";

// The auto-restart's starts in a row: "restart attempt n of limit"; gaveUp after the last.
export interface RestartProgress {
  attempt: number;
  limit: number;
  gaveUp: boolean;
}

type Get = () => AppState;
type Set = (partial: Partial<AppState>) => void;

// True for an answer taken before the last event applied (its number is smaller).
export function isStaleStatus(status: GatewayStatus | null | undefined, lastSeq: number): boolean {
  return typeof status?.seq === "number" && status.seq < lastSeq;
}

// The status as far as an event tells it, before the next answer fills in the rest.
function statusWith(current: GatewayStatus | null, running: boolean, pid: number | null): GatewayStatus | null {
  if (!current) return null;
  return { ...current, running, native_running: running, pid, seq: undefined };
}

const whole = (value: unknown, fallback: number) =>
  typeof value === "number" && Number.isInteger(value) && value > 0 ? value : fallback;

// The panel restarts the gateway for the account signed in (in any tab): every page reads
// it as a start until the gateway answers. A failure is reported here only in the tabs that
// did not ask for the switch (the asking one reports its command's error).
function applyAccountRestart(event: GatewayStatusEvent, get: Get, set: Set): void {
  if (event.phase === "begun") return set({ gatewayAccountRestart: "begun" });
  if (event.phase === "done") {
    set({ gatewayAccountRestart: "done" });
  } else {
    set({ gatewayAccountRestart: null });
    if (!get().gatewayAccountSwitch)
      get().reportGatewayFailure({ kind: "error", text: typeof event.error === "string" ? event.error : "Gateway restart failed" });
  }
  void get().refreshGatewayStatus();
}

export function applyEventTo(event: GatewayStatusEvent | null | undefined, get: Get, set: Set): void {
  if (!event || typeof event.state !== "string") return;
  if (typeof event.seq === "number") {
    // Delivered twice or out of turn: the store already knows better.
    if (event.seq <= get().gatewaySeq) return;
    set({ gatewaySeq: event.seq });
  }
  const pid = typeof event.pid === "number" ? event.pid : null;
  switch (event.state) {
    case "started":
      set({ gatewayPid: pid });
      return;
    case "ready":
      set({
        gatewayStatus: statusWith(get().gatewayStatus, true, pid),
        gatewayStarting: false,
        gatewayFailure: null,
        gatewayRestart: null,
        gatewayCrash: null,
        gatewayAccountRestart: null,
      });
      break;
    case "account-restart":
      applyAccountRestart(event, get, set);
      return;
    case "exited":
    case "stopped": {
      const store = get();
      // The end of a gateway that an earlier start launched and a later one replaced (its
      // step 1 stops it): the running one is not touched.
      if (pid !== null && store.gatewayPid !== null && pid !== store.gatewayPid) {
        void store.refreshGatewayStatus();
        return;
      }
      // Whether it was running as the store knew it, before this end.
      const wasRunning = store.gatewayStatus?.running === true || store.gatewayStatus?.native_running === true;
      // The end the restart for the account makes of the gateway it replaces is part of it;
      // any other end ends the restart.
      const restartGoesOn = event.state === "stopped" && store.gatewayAccountRestart === "begun";
      set({ gatewayStatus: statusWith(store.gatewayStatus, false, null), ...(restartGoesOn ? {} : { gatewayAccountRestart: null }) });
      // An end nobody asked for ("exited": the native side found no stop recorded) of a
      // gateway that was starting, running or should run.
      if (event.state === "exited" && (store.gatewayStarting || wasRunning || store.gatewayDesiredState === "running")) {
        const code = typeof event.code === "number" ? event.code : null;
        const signal = code === null && typeof event.signal === "number" && event.signal > 0 ? event.signal : undefined;
        const reason: GatewayFailureReason = signal === undefined ? { kind: "exited", code } : { kind: "exited", code, signal };
        store.reportGatewayFailure(reason, {
          pid: event.pid,
          signal: event.signal,
          lastLines: Array.isArray(event.lastLines) ? event.lastLines : [],
        });
        // The first since it last ran: the restarts that follow do not replace it.
        if (!get().gatewayCrash) set({ gatewayCrash: reason });
      }
      break;
    }
    case "restarting":
      set({ gatewayRestart: { attempt: whole(event.attempt, 1), limit: whole(event.limit, 3), gaveUp: false } });
      return;
    case "gave-up": {
      set({ gatewayAccountRestart: null });
      // The last attempt's end told after a later gateway came up (the user's Retry soon
      // after the restarts stopped): that row is over, and its line would wait for the
      // next end to show.
      if (get().gatewayStatus?.running === true) return;
      const attempts = whole(event.attempts, 3);
      set({ gatewayRestart: { attempt: attempts, limit: get().gatewayRestart?.limit ?? attempts, gaveUp: true } });
      // The last start's own reason (its error, the gateway's exit) is the more precise one.
      if (!get().gatewayFailure) {
        get().reportGatewayFailure({ kind: "error", text: typeof event.error === "string" ? event.error : EXHAUSTED_TEXT });
      }
      return;
    }
    default:
      return;
  }
  // The rest of the record (version, port) from one read, ordered after this event.
  void get().refreshGatewayStatus();
}
