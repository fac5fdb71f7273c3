// The interface's cached copy of the local employees store and the panel's device id, as
// the message bridge reads them from local storage; and the account each employee belongs
// to. The owner is recorded with the employee in the panel's own store (employees.json,
// `owner`), so every page of the panel, window or browser, agrees on it.
import { currentAccount } from "../account/accountSession";
import { sameAccount } from "../account/sameAccount";
import type { LocalEmployee } from "./types";

export const LOCAL_EMPLOYEES_KEY = "local_employees";
export const DEVICE_ID_KEY = "drumvale_device_id";
// Device id → the address (lower case) of the account the employee's device was confirmed
// for, as pages kept it before owners were recorded with the employees: read only, to
// record those owners in the panel's store.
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

// Stores the list; the page's own owners of devices no longer in it, or now recorded with
// the employee, are forgotten.
export function storeLocalEmployees(employees: LocalEmployee[]): void {
  localStorage.setItem(LOCAL_EMPLOYEES_KEY, JSON.stringify(employees));
  const owners = readOwners();
  const kept = Object.fromEntries(
    employees.filter((e) => owners[e.device_id] && !e.owner).map((e) => [e.device_id, owners[e.device_id]]),
  );
  if (Object.keys(kept).length === Object.keys(owners).length) return;
  if (Object.keys(kept).length === 0) localStorage.removeItem(EMPLOYEE_OWNERS_KEY);
  else localStorage.setItem(EMPLOYEE_OWNERS_KEY, JSON.stringify(kept));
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

// The owner this page once confirmed for an employee device stored without one.
export function legacyEmployeeOwner(deviceId: string): string | undefined {
  return readOwners()[deviceId];
}

// Whether the employee is the account's of `address` to serve, heartbeat and judge: its
// recorded owner is that account. An employee whose owner is unknown is nobody's until the
// owner is recorded (employeeSync.ts); signed out (no address), no employee is.
export function isAccountEmployee(employee: LocalEmployee, address: string | null): boolean {
  return typeof employee.owner === "string" && sameAccount(employee.owner, address);
}

// The cached employees of the account signed in.
export function readAccountEmployees(address: string | null = currentAccount().address): LocalEmployee[] {
  return readLocalEmployees().filter((e) => isAccountEmployee(e, address));
}
