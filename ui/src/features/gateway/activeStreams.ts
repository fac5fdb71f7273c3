// The streamed chat requests of the message bridge that have not settled yet: the bridge
// counts each in with `countedStream`, and the gateway's auto-restart reads
// `hasActiveStreams` and never restarts under a reply in flight.
let inFlight = 0;

export const hasActiveStreams = (): boolean => inFlight > 0;

// Counts `call` while it runs.
export async function countedStream<T>(call: () => Promise<T>): Promise<T> {
  inFlight += 1;
  try {
    return await call();
  } finally {
    inFlight = Math.max(0, inFlight - 1);
  }
}
