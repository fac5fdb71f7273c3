// Which devices the bridge listens for, the panel's primary device, the gateway serving a
// device, and the session key of a conversation.
import { currentAccount } from "../account/accountSession";
import { loadRegistrations, registrationsBelongTo } from "../deviceRegistration/registrations";
import type { Registration } from "../deviceRegistration/types";
import { employeeForDevice, employeeSessionKey, gatewayForDevice, inboxDeviceIds } from "../employees/employeeLookups";
import { readAccountEmployees, readLocalEmployees, readPanelDeviceId } from "../employees/localEmployees";
import type { LocalEmployee } from "../employees/types";

export const DEFAULT_GATEWAY_PORT = 18789;

export interface GatewayEndpoint {
  port: number;
  token?: string;
}

// The devices of the account signed in: none while the stored registrations are still
// another account's (until the new one has claimed them), and only its own employees.
export function bridgeInboxDeviceIds(
  registrations: Registration[] = loadRegistrations(localStorage),
  address: string | null = currentAccount().address,
): string[] {
  if (!registrationsBelongTo(localStorage, address)) return [];
  const online = registrations.filter((r) => r.status === "online").map((r) => r.deviceId);
  return inboxDeviceIds(readPanelDeviceId(), online, readAccountEmployees(address));
}

export function primaryDeviceId(registrations: Registration[] = loadRegistrations(localStorage)): string | null {
  return readPanelDeviceId() ?? registrations.find((r) => r.status === "online")?.deviceId ?? registrations[0]?.deviceId ?? null;
}

// The registrations here are the in-memory ones: only they carry the gateway tokens.
export function gatewayEndpointFor(deviceId: string, registrations: Registration[]): GatewayEndpoint {
  const found = gatewayForDevice(deviceId, (id) => registrations.find((r) => r.deviceId === id));
  if (!found) return { port: DEFAULT_GATEWAY_PORT };
  return { port: found.port || DEFAULT_GATEWAY_PORT, ...(found.gatewayToken ? { token: found.gatewayToken } : {}) };
}

export const walletSessionKey = (walletAddress: string | null): string =>
  `wallet-${walletAddress ? walletAddress.slice(0, 10).toLowerCase() : "main"}`;

export function sessionKeyForMessage(
  fromDeviceId: string | null | undefined,
  receivedOn: string | null | undefined,
  walletAddress: string | null,
  employees: readonly LocalEmployee[] = readLocalEmployees(),
): string {
  const employee = receivedOn ? employeeForDevice(receivedOn, employees) : undefined;
  if (employee && employee.agent_id !== "main") return employeeSessionKey(employee.agent_id, walletAddress);
  if (fromDeviceId) return `agent:main:kestrun:direct:${fromDeviceId}`;
  return walletSessionKey(walletAddress);
}
