// The employee sync for the lifetime of a component (the message bridge): started on
// mount, stopped on unmount.
import { useEffect } from "react";
import { employeeCommands } from "./employeeCommands";
import { createEmployeeSync } from "./employeeSync";
import type { EmployeeCommands, EmployeeServiceClient } from "./types";

export function useEmployeeSync(service: EmployeeServiceClient, commands: EmployeeCommands = employeeCommands): void {
  useEffect(() => {
    const sync = createEmployeeSync({ service, commands });
    sync.start();
    return () => sync.stop();
    // The sync lives as long as the component; later changes of the clients do not restart it.
  }, []);
}
