// The interface's cached copy of the local employees store and the panel's device id, as
// the message bridge reads them from local storage.
import type { LocalEmployee } from "./types";

export const LOCAL_EMPLOYEES_KEY = "local_employees";
export const DEVICE_ID_KEY = "drumvale_device_id";

// The cached list; a missing or unreadable entry reads as empty.
export function readLocalEmployees(): LocalEmployee[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(LOCAL_EMPLOYEES_KEY) ?? "[]");
    return Array.isArray(parsed) ? (parsed as LocalEmployee[]) : [];
  } catch {
    return [];
  }
}

export function storeLocalEmployees(employees: LocalEmployee[]): void {
  localStorage.setItem(LOCAL_EMPLOYEES_KEY, JSON.stringify(employees));
}

// The service device id of the panel's own registration, when it has one.
export function readPanelDeviceId(): string | null {
  return localStorage.getItem(DEVICE_ID_KEY) || null;
}
