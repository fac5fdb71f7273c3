// The line that opens every run's log.
import { useEffect } from "react";
import { authLog } from "./logs";

export function useStartLine(): void {
  useEffect(() => {
    authLog.info("App initialized");
  }, []);
}
