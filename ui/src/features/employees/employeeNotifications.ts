// Employee notifications: the service tells the panel that an employee was added to or
// removed from its device. Carried out only for messages from the account's own devices,
// and only when the service's listing of the panel's device agrees.
import { currentAccount } from "../account/accountSession";
import { accountKey } from "../account/sameAccount";
import { createLogger, type Logger } from "../../lib/logger/logger";
import { readLocalEmployees, readPanelDeviceId, storeLocalEmployees } from "./localEmployees";
import { errorText } from "../../lib/errors/errorText";
import { type EmployeeCommands, type EmployeeInboxMessage, type EmployeeServiceClient } from "./types";

export interface EmployeeNotificationDeps {
  service: EmployeeServiceClient;
  commands: EmployeeCommands;
  // Recomputes the bridge's list of served devices.
  refreshDevices?: () => void;
  log?: Logger;
}

function textMember(metadata: Record<string, unknown>, key: string): string | undefined {
  const value = metadata[key];
  return typeof value === "string" && value !== "" ? value : undefined;
}

// Whether the service lists `deviceId` under the panel's device as `expected` says;
// false when that cannot be told.
async function serviceAgrees(
  service: EmployeeServiceClient,
  deviceId: string,
  expected: "listed" | "gone",
  log: Logger,
): Promise<boolean> {
  const panelDevice = readPanelDeviceId();
  if (!panelDevice) return false;
  try {
    const { employees } = await service.listDeviceEmployees(panelDevice);
    const listed = (employees ?? []).some((e) => e.id === deviceId);
    return listed === (expected === "listed");
  } catch (error) {
    log.warn("[EmployeeNotification] Could not confirm with the service", { error: errorText(error) });
    return false;
  }
}

// Handles one notification. `fromOwnDevice` is the bridge's verdict on the sender. The
// message is never answered; the bridge takes it off its pending list afterwards.
export async function handleEmployeeNotification(
  message: EmployeeInboxMessage,
  fromOwnDevice: boolean,
  { service, commands, refreshDevices, log = createLogger("Device") }: EmployeeNotificationDeps,
): Promise<void> {
  const metadata = message.metadata ?? {};
  const action = metadata.action;
  const templateId = textMember(metadata, "template_id");
  const employeeDeviceId = textMember(metadata, "employee_device_id");
  log.info("[EmployeeNotification] Received", { action, template_id: templateId, employee_device_id: employeeDeviceId });
  if (!fromOwnDevice) {
    log.warn("[EmployeeNotification] Ignored: not sent by one of the account's devices", { messageId: message.id });
    return;
  }
  try {
    if (action === "added" && templateId && employeeDeviceId) {
      if (!(await serviceAgrees(service, employeeDeviceId, "listed", log))) {
        log.warn("[EmployeeNotification] Not confirmed by the service, ignored", { action, employee_device_id: employeeDeviceId });
        return;
      }
      const { templates } = await service.getEmployeeTemplates();
      const template = (templates ?? []).find((t) => t.id === templateId);
      if (!template) return;
      const address = currentAccount().address;
      await commands.addLocalEmployee({
        deviceId: employeeDeviceId,
        agentId: templateId,
        name: template.name,
        soulTemplate: template.soul_template,
        specialty: template.specialty,
        skills: template.skills ?? null,
        ...(address ? { owner: accountKey(address) } : {}),
      });
      service.sendDeviceHeartbeat(employeeDeviceId, { status: "online" }).catch(() => undefined);
      storeLocalEmployees(await commands.listLocalEmployees());
      refreshDevices?.();
      log.info("[EmployeeNotification] Added employee, config updated (hot-reload)");
    } else if (action === "removed") {
      const cached = readLocalEmployees();
      const agentId = templateId ?? cached.find((e) => e.device_id === employeeDeviceId)?.agent_id;
      if (!agentId) {
        log.warn("[EmployeeNotification] Cannot determine agentId for removal");
        return;
      }
      const deviceId = employeeDeviceId ?? cached.find((e) => e.agent_id === agentId)?.device_id;
      // Whose employee it is, the panel judges from the owner it recorded, whatever this
      // page's cache holds: the removal names the account signed in, and the panel refuses
      // it for an employee of another account or of no recorded owner.
      const address = currentAccount().address;
      if (!address) {
        log.warn("[EmployeeNotification] Ignored: no account signed in", { agent_id: agentId });
        return;
      }
      if (!deviceId || !(await serviceAgrees(service, deviceId, "gone", log))) {
        log.warn("[EmployeeNotification] Not confirmed by the service, ignored", { action, agent_id: agentId });
        return;
      }
      await commands.removeLocalEmployee(agentId, accountKey(address));
      storeLocalEmployees((await commands.listLocalEmployees()) ?? []);
      refreshDevices?.();
      log.info("[EmployeeNotification] Removed employee, config updated (hot-reload)");
    }
  } catch (error) {
    log.error("[EmployeeNotification] Failed to handle notification", { error: errorText(error) });
  }
}
