// Entering the main page starts the gateway unless it runs or is starting.
import { useEffect } from "react";
import { backendLogReady } from "../../lib/logger/logger";
import { useAppStore } from "../../store/appStore";

export function useStartOnMainPage(onMainPage: boolean): void {
  useEffect(() => {
    if (!onMainPage) return;
    let left = false;
    // The start's first lines go to the log, so the native log is heard first.
    void backendLogReady().then(() => {
      const store = useAppStore.getState();
      if (left || store.gatewayStatus?.native_running || store.gatewayStarting) return;
      // A failure is the store's to report (the page shows it); nothing is left to do here.
      store.startGateway("App").catch(() => {});
    });
    return () => {
      left = true;
    };
  }, [onMainPage]);
}
