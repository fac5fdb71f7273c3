// Entering the main page starts the gateway unless it runs or is starting.
import { useEffect } from "react";
import { useAppStore } from "../../store/appStore";

export function useStartOnMainPage(onMainPage: boolean): void {
  useEffect(() => {
    if (!onMainPage) return;
    const store = useAppStore.getState();
    if (store.gatewayStatus?.native_running || store.gatewayStarting) return;
    // A failure is the store's to report; it surfaces as an unhandled rejection.
    void store.startGateway("App");
  }, [onMainPage]);
}
