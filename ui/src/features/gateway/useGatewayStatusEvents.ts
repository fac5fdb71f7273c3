// The two ways the store learns the gateway's state for the whole run, both mounted once
// by the root: the native "gateway-status" events of the gateway the panel launched
// (gatewayEvents.ts), and one slow safety-net poll of the status for a gateway started or
// ended outside the panel, which sends none.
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

// The status at once and then every SAFETY_POLL_MS: the only poll of it in the page.
export function useGatewayStatusSafetyNet(): void {
  useEffect(() => {
    const refresh = () => void useAppStore.getState().refreshGatewayStatus();
    refresh();
    const timer = setInterval(refresh, millisecondsSetting(pageSettings().GATEWAY_STATUS_POLL_MS, SAFETY_POLL_MS));
    return () => clearInterval(timer);
  }, []);
}
