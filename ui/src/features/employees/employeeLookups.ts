// What the message bridge asks about employees: which devices it serves, the session key
// of a message that arrived on an employee's device, and the gateway that serves it.
import { readLocalEmployees, readPanelDeviceId } from "./localEmployees";
import type { LocalEmployee } from "./types";

// The panel's own device, its other online registrations, then every employee device;
// each once, in that order.
export function inboxDeviceIds(
  ownDeviceId: string | null,
  otherDeviceIds: readonly string[],
  employees: readonly LocalEmployee[] = readLocalEmployees(),
): string[] {
  const ids = [ownDeviceId, ...otherDeviceIds, ...employees.map((e) => e.device_id)];
  return [...new Set(ids.filter((id): id is string => !!id))];
}

export function employeeForDevice(
  deviceId: string,
  employees: readonly LocalEmployee[] = readLocalEmployees(),
): LocalEmployee | undefined {
  return employees.find((e) => e.device_id === deviceId);
}

// "agent:{agent_id}:wallet-{w}": w is the wallet address's first ten characters in lower
// case, or "main" without a wallet. The gateway routes it to the employee's agent.
export function employeeSessionKey(agentId: string, walletAddress?: string | null): string {
  const wallet = walletAddress ? walletAddress.slice(0, 10).toLowerCase() : "main";
  return `agent:${agentId}:wallet-${wallet}`;
}

// Employees run inside the panel's own gateway: an employee device is served by the
// gateway of the panel's registration (`drumvale_device_id`); other devices by their own.
export function gatewayForDevice<G>(
  deviceId: string,
  gatewayOf: (deviceId: string) => G | undefined,
  employees: readonly LocalEmployee[] = readLocalEmployees(),
  panelDeviceId: string | null = readPanelDeviceId(),
): G | undefined {
  if (employeeForDevice(deviceId, employees)) return panelDeviceId ? gatewayOf(panelDeviceId) : undefined;
  return gatewayOf(deviceId);
}
