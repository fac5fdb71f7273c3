// The dispatch pass's handler of control messages: employee notifications and role set-up
// go to the employee jobs with the bridge's verdict on the sender; cron requests to the
// cron answer when one is given. Notifications and cron requests leave the inbox once handled,
// whatever the outcome; a role set-up goes on as a chat message.
import { handleEmployeeNotification } from "../employees/employeeNotifications";
import { handleRoleSetup } from "../employees/roleSetup";
import type { EmployeeCommands, EmployeeServiceClient } from "../employees/types";
import type { Logger } from "../../lib/logger/logger";
import type { DispatchHandlers } from "./dispatch";
import type { InboxMessage } from "./inbound";

export interface ControlHandlerDeps {
  service: EmployeeServiceClient;
  commands: EmployeeCommands;
  primaryDeviceId: () => string | null;
  // The forward of a chat message; the role set-up's copy goes through it.
  forward: (message: InboxMessage) => Promise<unknown>;
  remove: (id: string) => void;
  // The answer to a cron request (it leaves the inbox itself).
  cron?: (message: InboxMessage) => Promise<unknown>;
  // Recomputes the devices the bridge serves (after the local employees changed).
  refreshDevices: () => void;
  log: Logger;
}

// The employee jobs name the device a message arrived on `device_id`.
const arrivedOn = (message: InboxMessage) => ({ ...message, device_id: message.receivedOnDeviceId });

export function controlHandler(deps: ControlHandlerDeps): DispatchHandlers["control"] {
  const { service, commands, log } = deps;
  return async (kind, message, verdict) => {
    if (kind === "role_setup") {
      const forward = (m: InboxMessage) => deps.forward(m);
      return handleRoleSetup(arrivedOn(message), verdict.fromOwnDevice, {
        service,
        commands,
        primaryDeviceId: deps.primaryDeviceId,
        forwardStreaming: forward,
        forwardPlain: forward,
        log,
      });
    }
    if (kind === "cron_action" && deps.cron) return deps.cron(message);
    try {
      if (kind === "employee_notification") {
        await handleEmployeeNotification(arrivedOn(message), verdict.fromOwnDevice, { service, commands, refreshDevices: deps.refreshDevices, log });
      } else {
        log.info("Cron request left unhandled: no cron handler in this panel yet", { id: message.id });
      }
    } finally {
      deps.remove(message.id);
    }
  };
}
