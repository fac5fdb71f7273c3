// The employee sync: at start and every 120 s the local employees are announced to the
// service with a heartbeat; employees the service has dropped are removed; employees the
// service still lists under the panel's device but the panel lacks are recovered.
// Only the employees of the account signed in take part: those whose recorded owner is that
// account (another account's are neither announced with this token nor judged gone by its
// listing), none while signed out, and a pass stops where the account changed under it.
// An employee whose owner is unknown (stored before owners were recorded) takes the owner
// this page had confirmed for it, or the account whose service lists its device under the
// panel's device; until then it is kept, never heartbeated and never removed.
import { currentAccount, type AccountSession } from "../account/accountSession";
import { accountKey } from "../account/sameAccount";
import { createLogger, type Logger } from "../../lib/logger/logger";
import { isAccountEmployee, legacyEmployeeOwner, readPanelDeviceId, storeLocalEmployees } from "./localEmployees";
import { errorText } from "../../lib/errors/errorText";
import { type EmployeeCommands, type EmployeeServiceClient, type LocalEmployee } from "./types";

export const SYNC_INTERVAL_MS = 120_000;
export const DEVICE_ID_RETRY_MS = 15_000;

export interface EmployeeSyncDeps {
  service: EmployeeServiceClient;
  commands: EmployeeCommands;
  log?: Logger;
  // The account signed in (the store's session unless given).
  account?: () => AccountSession;
}

export interface EmployeeSync {
  // One pass; never rejects (failures are logged).
  syncAndHeartbeat: () => Promise<void>;
  // Runs a pass now and then every 120 s.
  start: () => void;
  // Clears the rhythm and a pending 15 s retry.
  stop: () => void;
}

// Heartbeat refusals that mean the service no longer knows the device.
function deviceGone(error: unknown): boolean {
  const text = errorText(error);
  return text.includes("not found") || text.includes("Not your device");
}

type SyncParts = Required<EmployeeSyncDeps>;

// One pass's account: its address, and whether it is still the one signed in.
interface PassAccount {
  address: string;
  current: () => boolean;
}

const heartbeat = ({ service }: SyncParts, deviceId: string) => service.sendDeviceHeartbeat(deviceId, { status: "online" });

// The employee device ids the service lists under the panel's device; null when that
// cannot be told (no device id yet, or the listing failed).
async function serverEmployeeIds({ service, log }: SyncParts): Promise<Set<string> | null> {
  const panelDevice = readPanelDeviceId();
  if (!panelDevice) return null;
  try {
    const { employees } = await service.listDeviceEmployees(panelDevice);
    return new Set((employees ?? []).map((e) => e.id));
  } catch (error) {
    log.warn("[EmployeeSync] Could not list the panel's employee devices", { error: errorText(error) });
    return null;
  }
}

// Sends every heartbeat; answers how many employees were removed. An employee is
// removed only when its heartbeat is refused as unknown and the service's listing
// confirms the device is gone.
async function heartbeatAll(parts: SyncParts, employees: LocalEmployee[], account: PassAccount): Promise<number> {
  const { commands, log } = parts;
  let listing: Promise<Set<string> | null> | undefined;
  let removed = 0;
  for (const employee of employees) {
    if (!account.current()) return removed;
    try {
      await heartbeat(parts, employee.device_id);
    } catch (error) {
      if (!account.current()) return removed;
      if (!deviceGone(error)) continue;
      const listed = await (listing ??= serverEmployeeIds(parts));
      if (!account.current()) return removed;
      if (listed === null || listed.has(employee.device_id)) {
        log.warn(`[EmployeeSync] Employee '${employee.agent_id}' device ${employee.device_id} refused, but not confirmed gone; kept`);
        continue;
      }
      log.warn(
        `[EmployeeSync] Employee '${employee.agent_id}' device ${employee.device_id} no longer exists on server, removing locally`,
      );
      removed++;
      await commands.removeLocalEmployee(employee.agent_id, accountKey(account.address)).catch(() => undefined);
    }
  }
  return removed;
}

// Adds back, from its template, each employee the service lists under the panel's device;
// then stores the local list when it holds any.
async function recoverListedEmployees(parts: SyncParts, panelDevice: string, account: PassAccount): Promise<void> {
  const { service, commands, log } = parts;
  const { employees } = await service.listDeviceEmployees(panelDevice);
  if (!employees?.length || !account.current()) return;
  log.info(`[EmployeeRecovery] Found ${employees.length} orphaned employees on server, recovering...`);
  const { templates } = await service.getEmployeeTemplates();
  const byId = new Map((templates ?? []).map((t) => [t.id, t]));
  for (const device of employees) {
    if (!account.current()) return;
    const template = byId.get(device.hostname);
    if (!template) {
      log.warn(`[EmployeeRecovery] Unknown template '${device.hostname}' for employee ${device.id}, skipping`);
      continue;
    }
    try {
      await commands.addLocalEmployee({
        deviceId: device.id,
        agentId: template.id,
        name: device.device_name || template.name,
        soulTemplate: template.soul_template,
        specialty: template.specialty,
        skills: template.skills ?? null,
        owner: accountKey(account.address),
      });
      heartbeat(parts, device.id).catch(() => undefined);
      log.info(`[EmployeeRecovery] Recovered employee '${template.id}' (device=${device.id})`);
    } catch (error) {
      log.error(`[EmployeeRecovery] Failed to recover employee '${template.id}'`, { error: errorText(error) });
    }
  }
  const restored = await commands.listLocalEmployees();
  if (restored.length > 0) {
    storeLocalEmployees(restored);
    log.info(`[EmployeeRecovery] Recovery complete, ${restored.length} employees restored (config hot-reload)`);
  }
}

// Records the owner of each employee stored without one, where it can be told: the owner
// this page confirmed before owners were recorded with the employees, else the account
// signed in when its service lists the device under the panel's device (its own answer).
// Answers the list with the owners now recorded.
async function settleOwners(parts: SyncParts, local: LocalEmployee[], account: PassAccount): Promise<LocalEmployee[]> {
  const { commands, log } = parts;
  let listing: Promise<Set<string> | null> | undefined;
  let recorded = false;
  const settled: LocalEmployee[] = [];
  for (const employee of local) {
    let owner = employee.owner;
    if (!owner && account.current()) {
      const known = legacyEmployeeOwner(employee.device_id);
      const listed = known ? null : await (listing ??= serverEmployeeIds(parts));
      const claim = known ?? (listed?.has(employee.device_id) && account.current() ? account.address : undefined);
      if (claim) {
        owner = (await commands.setLocalEmployeeOwner(employee.device_id, accountKey(claim)).catch(() => null)) ?? undefined;
        recorded = recorded || !!owner;
      } else {
        log.info(`[EmployeeSync] Employee '${employee.agent_id}' has no known owner; kept, not announced`);
      }
    }
    settled.push(owner ? { ...employee, owner } : employee);
  }
  if (recorded) storeLocalEmployees(settled);
  return settled;
}

export function createEmployeeSync({ service, commands, log = createLogger("Device"), account = currentAccount }: EmployeeSyncDeps): EmployeeSync {
  const parts: SyncParts = { service, commands, log, account };
  let recovering = false;
  let running = false;
  let rhythm: ReturnType<typeof setInterval> | undefined;
  let retry: ReturnType<typeof setTimeout> | undefined;

  function retryLater(): void {
    if (!running) return;
    if (retry !== undefined) clearTimeout(retry);
    retry = setTimeout(() => {
      retry = undefined;
      void syncAndHeartbeat();
    }, DEVICE_ID_RETRY_MS);
  }

  async function recoverEmployees(pass: PassAccount): Promise<void> {
    if (!service.isAuthenticated() || recovering) return;
    recovering = true;
    try {
      const panelDevice = readPanelDeviceId();
      if (!panelDevice) {
        log.info("[EmployeeRecovery] No drumvale_device_id yet, retrying in 15s...");
        retryLater();
        return;
      }
      await recoverListedEmployees(parts, panelDevice, pass);
    } finally {
      recovering = false;
    }
  }

  async function syncAndHeartbeat(): Promise<void> {
    const session = account();
    if (!session.address) return;
    const pass: PassAccount = { address: session.address, current: () => account().generation === session.generation };
    try {
      const local = await commands.listLocalEmployees();
      if (local.length > 0) storeLocalEmployees(local);
      const owned = local.every((e) => e.owner) ? local : await settleOwners(parts, local, pass);
      const employees = owned.filter((e) => isAccountEmployee(e, pass.address));
      if (!pass.current()) return;
      if (employees.length > 0) {
        if ((await heartbeatAll(parts, employees, pass)) === 0 || !pass.current()) return;
        // Stored also when it became empty, so the bridge stops serving removed devices.
        storeLocalEmployees(await commands.listLocalEmployees());
      }
      await recoverEmployees(pass);
    } catch (error) {
      log.error("[EmployeeSync] syncAndHeartbeat failed", { error: errorText(error) });
    }
  }

  return {
    syncAndHeartbeat,
    start() {
      if (running) return;
      running = true;
      void syncAndHeartbeat();
      rhythm = setInterval(() => void syncAndHeartbeat(), SYNC_INTERVAL_MS);
    },
    stop() {
      running = false;
      if (rhythm !== undefined) clearInterval(rhythm);
      if (retry !== undefined) clearTimeout(retry);
      rhythm = retry = undefined;
    },
  };
}
