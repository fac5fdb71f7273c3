// The forward to the gateway and its side jobs (forward/, media/, the cron and recovery jobs,
// the prompts) are a chunk of their own, fetched when the bridge mounts instead of with the
// page. Until the chunk is here, text messages wait in the inbox (the dispatch has no
// forward yet) and cron requests and role set-up copies wait for it; a fetch that fails is
// logged and made again at the next `fetch`.
import { errorText } from "../../lib/errors/errorText";
import type { Logger } from "../../lib/logger/logger";

export interface LazyForwardingDeps<F> {
  // Fetches the chunk and builds the forward from it.
  load: () => Promise<F>;
  // The forward has arrived and the bridge is still mounted.
  arrived: (forwarding: F) => void;
  log: Logger;
}

export interface LazyForwarding<F> {
  // Starts a fetch unless the forward is here, being fetched, or the bridge has stopped.
  fetch: () => void;
  // The forward once it has arrived (never, when the bridge stops first).
  ready: () => Promise<F>;
  current: () => F | null;
  // The bridge goes away: a chunk arriving later is not used.
  stop: () => void;
}

export function lazyForwarding<F>(deps: LazyForwardingDeps<F>): LazyForwarding<F> {
  let current: F | null = null;
  let fetching = false;
  let stopped = false;
  let resolve!: (forwarding: F) => void;
  const ready = new Promise<F>((r) => (resolve = r));
  const fetch = () => {
    if (current || fetching || stopped) return;
    fetching = true;
    deps.load().then(
      (forwarding) => {
        fetching = false;
        if (stopped) return;
        current = forwarding;
        deps.arrived(forwarding);
        resolve(forwarding);
      },
      (error: unknown) => {
        fetching = false;
        deps.log.warn("The gateway forward could not be fetched; trying again later", {
          error: errorText(error),
        });
      },
    );
  };
  return {
    fetch,
    ready: () => ready,
    current: () => current,
    stop: () => void (stopped = true),
  };
}
