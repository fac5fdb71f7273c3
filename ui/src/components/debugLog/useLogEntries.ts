import { useEffect, useState } from "react";
import { getLogEntries, subscribeLogEntries, type LogEntry } from "../../lib/logger/logger";

// A copy of the ring, taken when first drawn and after every change.
export function useLogEntries(): LogEntry[] {
  const [entries, setEntries] = useState<LogEntry[]>(getLogEntries);
  useEffect(() => {
    setEntries(getLogEntries());
    return subscribeLogEntries(() => setEntries(getLogEntries()));
  }, []);
  return entries;
}
