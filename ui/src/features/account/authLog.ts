// The account's log category, and the line that opens every run's log.
import { useEffect } from "react";
import { createLogger } from "../../modules/logger/logger";

export const authLog = createLogger("Auth");

export function useStartLine(): void {
  useEffect(() => {
    authLog.info("App initialized");
  }, []);
}
