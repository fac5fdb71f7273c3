// The ids already dispatched: at most 5000; past that the oldest go until 4000 remain.
export const PROCESSED_MAX = 5000;
export const PROCESSED_KEEP = 4000;

export function addProcessed(set: Set<string>, id: string): void {
  set.add(id);
  if (set.size <= PROCESSED_MAX) return;
  for (const old of set) {
    if (set.size <= PROCESSED_KEEP) break;
    set.delete(old);
  }
}
