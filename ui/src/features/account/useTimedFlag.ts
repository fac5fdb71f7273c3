import { useCallback, useEffect, useState } from "react";

// A flag that clears itself `ms` after it was raised (the "copied" check marks).
export function useTimedFlag(ms: number): [boolean, () => void] {
  const [flag, setFlag] = useState(false);
  useEffect(() => {
    if (!flag) return;
    const timer = setTimeout(() => setFlag(false), ms);
    return () => clearTimeout(timer);
  }, [flag, ms]);
  return [flag, useCallback(() => setFlag(true), [])];
}
