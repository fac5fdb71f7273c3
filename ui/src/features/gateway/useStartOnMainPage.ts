// Entering the main page starts the gateway unless it runs or is starting. The decision
// waits for a status answer: before the first one the store does not know whether a
// gateway runs (a reloaded page, a panel that started it a moment ago), and a start then
// would only be a second one.
import { useEffect } from "react";
import { backendLogReady } from "../../lib/logger/logger";
import { useAppStore } from "../../store/appStore";

export function useStartOnMainPage(onMainPage: boolean): void {
  useEffect(() => {
    if (!onMainPage) return;
    let left = false;
    let unsubscribe = () => {};
    const decide = () => {
      const store = useAppStore.getState();
      if (left || store.gatewayStatus?.native_running || store.gatewayStarting) return;
      // A failure is the store's to report (the page shows it); nothing is left to do here.
      store.startGateway("App").catch(() => {});
    };
    // The start's first lines go to the log, so the native log is heard first.
    void backendLogReady().then(() => {
      if (left) return;
      if (useAppStore.getState().gatewayStatus) return decide();
      // The first answer decides; when this read fails, the page's poll brings one.
      unsubscribe = useAppStore.subscribe((now) => {
        if (!now.gatewayStatus) return;
        unsubscribe();
        decide();
      });
      void useAppStore.getState().refreshGatewayStatus();
    });
    return () => {
      left = true;
      unsubscribe();
    };
  }, [onMainPage]);
}
