// Keeps the gateway running while its desired state says so: every CHECK_INTERVAL the
// check of autoRestart.ts runs on what the store knows of the gateway. The root mounts it
// once, on every page.
import { useEffect, useRef } from "react";
import { useAppStore } from "../../store/appStore";
import { hasActiveStreams } from "./activeStreams";
import { CHECK_INTERVAL, MAX_ATTEMPTS, createAutoRestart, type AutoRestartStatus } from "./autoRestart";

// Whether the gateway runs as the store knows it; null before the first status.
export function gatewayRunningInStore(): boolean | null {
  const status = useAppStore.getState().gatewayStatus;
  return status ? status.running === true : null;
}

// Whether a streamed reply of the message bridge is still open: the bridge's own count,
// replaceable in tests.
let activeStreamsProbe: () => boolean = hasActiveStreams;

export function setActiveStreamsProbe(probe: () => boolean): void {
  activeStreamsProbe = probe;
}

export function useGatewayAutoRestart(onStatus?: (status: AutoRestartStatus) => void): void {
  const latest = useRef(onStatus);
  latest.current = onStatus;

  useEffect(() => {
    const store = useAppStore.getState;
    const check = createAutoRestart({
      now: () => Date.now(),
      isRunning: gatewayRunningInStore,
      // A restart for the account is a start under way too.
      startUnderWay: () => store().gatewayStarting || store().gatewayAccountRestart !== null,
      refreshDesiredState: () => store().refreshDesiredState(),
      desiredState: () => store().gatewayDesiredState,
      startGateway: (attempt) => store().startGateway("AutoRestart", { restartAttempt: attempt }),
      hasActiveStreams: () => activeStreamsProbe(),
      report: (status) => {
        if (status.error !== undefined) {
          // Giving up: the page says that the automatic restarts stopped (also when the
          // native side could not tell, its last start having failed outright or never
          // come up), and why. A reason the last start recorded (its error, the gateway's
          // exit), or will record when its follow-up ends, is the more precise one.
          useAppStore.setState({ gatewayRestart: { attempt: status.attempts, limit: MAX_ATTEMPTS, gaveUp: true } });
          if (!store().gatewayFailure && !store().gatewayStarting) {
            store().reportGatewayFailure({ kind: "error", text: status.error });
          }
        }
        latest.current?.(status);
      },
    });
    const unsubscribe = useAppStore.subscribe((now, before) => {
      if (now.gatewayStarting && !before.gatewayStarting) check.startedElsewhere();
    });
    void store().refreshDesiredState();
    const timer = setInterval(() => void check.tick(), CHECK_INTERVAL);
    // A start under way is not cancelled.
    return () => {
      clearInterval(timer);
      unsubscribe();
    };
  }, []);
}
