// Listens to the native "gateway-status" event for the whole run: the launched gateway's
// start and end as they happen. An end that nobody asked for (while a start runs or while
// the gateway should run) is the store's failure, with the exit code and the last lines of
// output in its log entry; every event refreshes the status at once.
import { useEffect } from "react";
import { listenEvent } from "../../lib/hostBridge/hostBridge";
import { useAppStore } from "../../store/appStore";
import type { GatewayStatusEvent } from "./gatewayCommands";

export function applyGatewayStatusEvent(event: GatewayStatusEvent | null | undefined): void {
  const store = useAppStore.getState();
  if (event?.state === "exited" && (store.gatewayStarting || store.gatewayDesiredState === "running")) {
    store.reportGatewayFailure(
      { kind: "exited", code: typeof event.code === "number" ? event.code : null },
      { pid: event.pid, signal: event.signal, lastLines: Array.isArray(event.lastLines) ? event.lastLines : [] },
    );
  }
  void store.refreshGatewayStatus();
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
