// The page's install strip: "install-progress" events while the gateway is not running,
// emptied 2 s after the configuration row completes, at once when the gateway runs, and
// when a start ends without it running (so the offline panel with Retry comes back).
import { useCallback, useEffect, useReducer, useRef } from "react";
import { completesStrip, reduceStrip, STRIP_CLEAR_MS, type StripAction, type StripRow } from "./installStrip";
import { useHostEvent, useLatestTimer } from "./useHostEvent";

export const INSTALL_PROGRESS_EVENT = "install-progress";

export function useInstallStrip(running: boolean, starting: boolean): { rows: StripRow[]; startEnded: () => void } {
  const [rows, dispatch] = useReducer(reduceStrip, [] as StripRow[]);
  const later = useLatestTimer();

  useHostEvent(
    INSTALL_PROGRESS_EVENT,
    (payload) => {
      const action: StripAction = { kind: "progress", payload, running };
      dispatch(action);
      if (completesStrip(action)) later(STRIP_CLEAR_MS, () => dispatch({ kind: "clear" }));
    },
    [running],
  );

  useEffect(() => {
    if (running) dispatch({ kind: "running" });
  }, [running]);

  // The store's start ended (its flag fell) and the gateway does not run.
  const wasStarting = useRef(starting);
  useEffect(() => {
    if (wasStarting.current && !starting && !running) dispatch({ kind: "startEnded" });
    wasStarting.current = starting;
  }, [starting, running]);

  const startEnded = useCallback(() => dispatch({ kind: "startEnded" }), []);
  return { rows, startEnded };
}
