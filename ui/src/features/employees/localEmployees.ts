// The interface's cached copy of the local employees store and the panel's device id, as
// the message bridge reads them from local storage; and the account each employee's
// service device belongs to.
import { currentAccount } from "../account/accountSession";
import type { LocalEmployee } from "./types";

export const LOCAL_EMPLOYEES_KEY = "local_employees";
export const DEVICE_ID_KEY = "drumvale_device_id";
// Device id → the address (lower case) of the account the employee's device was last
// confirmed for: by a heartbeat that went through, a recovery or an "added" notification.
export const EMPLOYEE_OWNERS_KEY = "kestrun_employee_owners";

// The cached list; a missing or unreadable entry reads as empty.
export function readLocalEmployees(): LocalEmployee[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(LOCAL_EMPLOYEES_KEY) ?? "[]");
    return Array.isArray(parsed) ? (parsed as LocalEmployee[]) : [];
  } catch {
    return [];
  }
}

// Stores the list; the owners of devices no longer in it are forgotten.
export function storeLocalEmployees(employees: LocalEmployee[]): void {
  localStorage.setItem(LOCAL_EMPLOYEES_KEY, JSON.stringify(employees));
  const owners = readOwners();
  const kept = Object.fromEntries(employees.filter((e) => owners[e.device_id]).map((e) => [e.device_id, owners[e.device_id]]));
  if (Object.keys(kept).length !== Object.keys(owners).length) writeOwners(kept);
}

// The service device id of the panel's own registration, when it has one.
export function readPanelDeviceId(): string | null {
  return localStorage.getItem(DEVICE_ID_KEY) || null;
}

function readOwners(): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(EMPLOYEE_OWNERS_KEY) ?? "{}");
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter((entry): entry is [string, string] => typeof entry[1] === "string"));
  } catch {
    return {};
  }
}

function writeOwners(owners: Record<string, string>): void {
  localStorage.setItem(EMPLOYEE_OWNERS_KEY, JSON.stringify(owners));
}

// The address (lower case) of the account the employee device was confirmed for, if any.
export function employeeOwner(deviceId: string): string | undefined {
  return readOwners()[deviceId];
}

// Records that the employee device belongs to the account of `address`.
export function recordEmployeeOwner(deviceId: string, address: string): void {
  const owners = readOwners();
  if (owners[deviceId] === address.toLowerCase()) return;
  writeOwners({ ...owners, [deviceId]: address.toLowerCase() });
}

// Whether the employee is the account's of `address` to serve and judge: its device was
// confirmed for that account, or for none yet (kept from before owners were recorded).
// Signed out (no address), no employee is.
export function isAccountEmployee(employee: LocalEmployee, address: string | null, owners = readOwners()): boolean {
  if (!address) return false;
  const owner = owners[employee.device_id];
  return owner === undefined || owner === address.toLowerCase();
}

// The cached employees of the account signed in.
export function readAccountEmployees(address: string | null = currentAccount().address): LocalEmployee[] {
  const owners = readOwners();
  return readLocalEmployees().filter((e) => isAccountEmployee(e, address, owners));
}
