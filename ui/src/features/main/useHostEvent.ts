// Listens to a native event while the component lives, and anew whenever `deps` change;
// the handler seen is always the latest one.
import { useEffect, useRef, type DependencyList } from "react";
import { listenEvent } from "../../lib/hostBridge/hostBridge";

export function useHostEvent(event: string, handler: (payload: unknown) => void, deps: DependencyList = []): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    void listenEvent(event, ({ payload }) => live && latest.current(payload)).then((off) => {
      if (live) stop = off;
      else off();
    });
    return () => {
      live = false;
      stop?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [event, ...deps]);
}

// A timer that a later call or the component's end cancels.
export function useLatestTimer(): (ms: number, fn: () => void) => void {
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (ms, fn) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(fn, ms);
  };
}
