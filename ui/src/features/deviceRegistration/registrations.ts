// The registrations in local storage, the panel's own device id and the host name.
import { errorText } from "../../lib/errors/errorText";
import { accountKey, sameAccount } from "../account/sameAccount";
import type { DeviceSyncDeps, Registration, ServerDevice } from "./types";

export const REGISTERED_SERVICES_KEY = "drumvale_registered_services";
export const DEVICE_ID_KEY = "drumvale_device_id";
export const HOSTNAME_KEY = "drumvale_device_hostname";
// The address of the account the stored list belongs to.
export const REGISTRATIONS_OWNER_KEY = "kestrun_registered_services_owner";

const isRegistration = (value: unknown): value is Registration => {
  const r = value as Registration;
  return (
    typeof r === "object" && r !== null && typeof r.drumvaleId === "string" && typeof r.deviceId === "string" &&
    typeof r.name === "string" && (r.status === "online" || r.status === "offline") && typeof r.port === "number"
  );
};

// The stored list; anything unreadable counts as none. Tokens are never stored, so the
// entries come back without one.
export function loadRegistrations(storage: Storage): Registration[] {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(REGISTERED_SERVICES_KEY) ?? "[]");
    if (!Array.isArray(parsed)) return [];
    return parsed.filter(isRegistration).map(({ gatewayToken: _token, ...rest }) => rest);
  } catch {
    return [];
  }
}

// The latest list of this page, with its gateway tokens (memory only).
let inMemory: Registration[] | null = null;

export const currentRegistrations = (storage: Storage = localStorage): Registration[] => inMemory ?? loadRegistrations(storage);

// Stores the list (without gateway tokens) and rewrites the own device id: the online
// native registration's, else the first online one's, else none.
export function saveRegistrations(storage: Storage, list: Registration[]): void {
  inMemory = list;
  storage.setItem(REGISTERED_SERVICES_KEY, JSON.stringify(list.map(({ gatewayToken: _token, ...rest }) => rest)));
  const online = list.filter((r) => r.status === "online");
  const own = online.find((r) => r.drumvaleId === "native") ?? online[0];
  if (own) storage.setItem(DEVICE_ID_KEY, own.deviceId);
  else storage.removeItem(DEVICE_ID_KEY);
}

// The list belongs to the account signed in: when another account signs in, the earlier
// one's list is dropped (its devices are that account's, reached only with its token) and
// true is answered, so that the caller synchronises afresh. A list of no known owner is kept.
export function claimRegistrations(storage: Storage, address: string | null): boolean {
  if (!address) return false;
  const owner = storage.getItem(REGISTRATIONS_OWNER_KEY);
  storage.setItem(REGISTRATIONS_OWNER_KEY, accountKey(address));
  return owner !== null && !sameAccount(owner, address);
}

// Whether the stored list is that of the account of `address` (or of no known owner, which
// that account claims). Signed out, nothing tells against it.
export function registrationsBelongTo(storage: Storage, address: string | null): boolean {
  if (!address) return true;
  const owner = storage.getItem(REGISTRATIONS_OWNER_KEY);
  return owner === null || sameAccount(owner, address);
}

const NAME_CHARS = "0123456789abcdefghijklmnopqrstuvwxyz";

// The host's name; when it has none, the cached one; else "desktop-" and 8 random characters.
export async function resolveHostName(deps: Pick<DeviceSyncDeps, "hostName" | "storage" | "random">): Promise<string> {
  let name: string | null = null;
  try {
    name = await deps.hostName();
  } catch {
    name = null;
  }
  if (name) {
    deps.storage.setItem(HOSTNAME_KEY, name);
    return name;
  }
  const cached = deps.storage.getItem(HOSTNAME_KEY);
  if (cached) return cached;
  let made = "desktop-";
  for (let i = 0; i < 8; i++) made += NAME_CHARS[Math.floor(deps.random() * NAME_CHARS.length) % NAME_CHARS.length];
  deps.storage.setItem(HOSTNAME_KEY, made);
  return made;
}

// The service's device list from its answer ({devices: [...]} or a bare array).
export function serverDevices(answer: unknown): ServerDevice[] {
  const list = Array.isArray(answer) ? answer : (answer as { devices?: unknown } | null)?.devices;
  if (!Array.isArray(list)) return [];
  return list.filter((d): d is ServerDevice => typeof d === "object" && d !== null && typeof (d as ServerDevice).id === "string");
}

// A failure that says the service no longer knows the device or it is another account's.
export function isStaleFailure(error: unknown): boolean {
  const text = errorText(error);
  return /\b40[34]\b/.test(text) || text.includes("not found") || text.includes("Not found") || text.includes("Not your device");
}
