// The two ways the store learns the gateway's state: the native "gateway-status" events of
// the gateway the panel launched (gatewayEvents.ts), mounted once by the root, and the poll
// of the status for a gateway started or ended outside the panel, or a container or
// machine that stopped, which send none: slow on every page (the root's safety net), every
// 15 s while the main page shows.
import { useEffect } from "react";
import { listenEvent } from "../../lib/hostBridge/hostBridge";
import { millisecondsSetting, pageSettings } from "../account/service/pageSettings";
import { useAppStore } from "../../store/appStore";
import type { GatewayStatusEvent } from "./gatewayCommands";

// The safety net's period unless the page setting `GATEWAY_STATUS_POLL_MS` gives another.
export const SAFETY_POLL_MS = 60_000;

export function applyGatewayStatusEvent(event: GatewayStatusEvent | null | undefined): void {
  useAppStore.getState().applyGatewayEvent(event);
}

export function useGatewayStatusEvents(): void {
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void listenEvent<GatewayStatusEvent>("gateway-status", ({ payload }) => applyGatewayStatusEvent(payload)).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
}

// The one poll of the status. Each hook below asks for it at a period while it is mounted;
// it runs at the shortest period asked for, reads at once when a hook starts asking, and
// starts no read while its last one is unanswered.
const asks = new Map<object, number>();
let timer: ReturnType<typeof setInterval> | null = null;
let period = 0;
// The read under way; forgotten when no one asks any more.
let reading: object | null = null;

function readStatus(): void {
  if (reading) return;
  const read = (reading = {});
  void useAppStore
    .getState()
    .refreshGatewayStatus()
    .finally(() => {
      if (reading === read) reading = null;
    });
}

function schedule(): void {
  const shortest = asks.size > 0 ? Math.min(...asks.values()) : 0;
  if (shortest === 0) reading = null;
  if (shortest === period) return;
  if (timer) clearInterval(timer);
  timer = shortest > 0 ? setInterval(readStatus, shortest) : null;
  period = shortest;
}

// The status at once and then every `everyMs` until unmounted (or more often while another
// asks for that).
export function useGatewayStatusPoll(everyMs: number): void {
  useEffect(() => {
    const ask = {};
    asks.set(ask, everyMs);
    readStatus();
    schedule();
    return () => {
      asks.delete(ask);
      schedule();
    };
  }, [everyMs]);
}

// The root's poll, on every page: every SAFETY_POLL_MS unless the page setting says otherwise.
export function useGatewayStatusSafetyNet(): void {
  useGatewayStatusPoll(millisecondsSetting(pageSettings().GATEWAY_STATUS_POLL_MS, SAFETY_POLL_MS));
}
