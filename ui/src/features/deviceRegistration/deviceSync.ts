// One synchronisation of the local agents with the service's devices, the registration of
// one agent, and the heartbeat pass. Pure of React and timers: the hook drives them.
import { createDeviceRegisterMessage } from "../account/boxKeys";
import { isStaleFailure, resolveHostName, serverDevices } from "./registrations";
import type { DeviceSyncDeps, Registration, RunningAgent, ServerDevice } from "./types";
import { errorText } from "../../lib/errors/errorText";

// Registers one agent as a new device; null when it cannot (logged).
export async function registerService(deps: DeviceSyncDeps, agent: RunningAgent): Promise<Registration | null> {
  const { wallet, log } = deps;
  try {
    const publicKey = wallet.walletPublicKey();
    if (!publicKey) throw new Error("Wallet not found");
    const key = wallet.sessionKey();
    if (!key) {
      log.warn("No session private key available, wallet unlock required");
      deps.setNeedsUnlock(true);
      return null;
    }
    deps.setNeedsUnlock(false);
    const hostname = await resolveHostName(deps);
    const signature = await wallet.sign(createDeviceRegisterMessage(agent.name, "desktop", publicKey), key);
    const box = wallet.boxPublicKey();
    const answer = (await deps.service.registerDevice({
      device_name: agent.name,
      device_type: "desktop",
      hostname,
      os: "drumvale",
      public_key: publicKey,
      ...(box ? { encryption_public_key: box } : {}),
      bot_id: agent.drumvaleId,
      bot_name: agent.name,
      signature,
    })) as { id?: unknown } | null;
    if (typeof answer?.id !== "string" || !answer.id) throw new Error("No device id in the answer");
    log.info(`Registered drumvale ${agent.name}`, { deviceId: answer.id });
    return online(agent, answer.id);
  } catch (error) {
    log.error("Failed to register drumvale", { name: agent.name, error: errorText(error) });
    return null;
  }
}

const online = (agent: RunningAgent, deviceId: string): Registration => ({
  drumvaleId: agent.drumvaleId,
  deviceId,
  name: agent.name,
  status: "online",
  port: agent.port,
  ...(agent.gatewayToken ? { gatewayToken: agent.gatewayToken } : {}),
});

// Sets a device's status; false on a failure (logged).
export async function setDeviceStatus(deps: DeviceSyncDeps, deviceId: string, status: string): Promise<boolean> {
  try {
    await deps.service.sendDeviceHeartbeat(deviceId, { status });
    return true;
  } catch (error) {
    deps.log.warn("Device heartbeat failed", { deviceId, status, error: errorText(error) });
    return false;
  }
}

// Publishes the panel's box key on the device when the service holds another one.
async function publishBoxKey(deps: DeviceSyncDeps, deviceId: string): Promise<void> {
  const box = deps.wallet.boxPublicKey();
  if (!box) return;
  try {
    const device = serverDevices(await deps.service.getMyDevices()).find((d) => d.id === deviceId);
    if (device && device.encryption_public_key !== box) await deps.service.updateDevice(deviceId, { encryption_public_key: box });
  } catch (error) {
    deps.log.warn("Failed to publish the encryption key", { deviceId, error: errorText(error) });
  }
}

async function reparent(deps: DeviceSyncDeps, deviceId: string, staleId: string | null): Promise<void> {
  if (!staleId || staleId === deviceId) return;
  try {
    const answer = (await deps.service.reparentEmployees(deviceId, staleId)) as { moved?: unknown; count?: unknown } | null;
    const moved = Number(answer?.moved ?? answer?.count ?? 0);
    if (moved > 0) deps.log.info(`Reparented ${moved} employees from ${staleId} to ${deviceId}`);
  } catch (error) {
    deps.log.warn("Failed to reparent employees", { from: staleId, to: deviceId, error: errorText(error) });
  }
}

interface SyncContext {
  deps: DeviceSyncDeps;
  devices: ServerDevice[];
  hostname: string;
}

// Steps a to c for one running agent: its registration, or null.
async function syncAgent(ctx: SyncContext, agent: RunningAgent, cached: Registration | undefined): Promise<Registration | null> {
  const { deps, devices, hostname } = ctx;
  const log = deps.log;
  let staleId: string | null = null;
  if (cached) {
    const device = devices.find((d) => d.id === cached.deviceId);
    if (!device) {
      log.info("Local device record not found on server, re-registering", { deviceId: cached.deviceId });
      staleId = cached.deviceId;
    } else if (device.hostname && device.hostname !== hostname) {
      log.warn("Hostname mismatch — localStorage from different machine, discarding");
    } else if (await setDeviceStatus(deps, cached.deviceId, "online")) {
      await publishBoxKey(deps, cached.deviceId);
      return online(agent, cached.deviceId);
    } else {
      log.warn("Heartbeat rejected for existing device, re-registering");
    }
  }
  const mine = devices.find((d) => d.hostname === hostname && d.device_type === "desktop" && d.device_name === agent.name);
  if (mine) {
    if (await setDeviceStatus(deps, mine.id, "online")) {
      await publishBoxKey(deps, mine.id);
      await reparent(deps, mine.id, staleId);
      return online(agent, mine.id);
    }
    log.warn("Recovery heartbeat rejected, registering new device");
    return registerService(deps, agent);
  }
  const made = await registerService(deps, agent);
  if (made) await reparent(deps, made.deviceId, staleId);
  return made;
}

// One synchronisation; null when it stopped early (nothing to write).
export async function syncDrumvales(
  deps: DeviceSyncDeps,
  agents: RunningAgent[],
  cachedList: Registration[],
): Promise<Registration[] | null> {
  const log = deps.log;
  if (agents.length === 0) return null;
  let devices: ServerDevice[];
  try {
    devices = serverDevices(await deps.service.getMyDevices());
  } catch (error) {
    log.error("Failed to read the device list", { error: errorText(error) });
    return null;
  }
  const ctx: SyncContext = { deps, devices, hostname: await resolveHostName(deps) };
  const next: Registration[] = [];
  for (const agent of agents) {
    const made = await syncAgent(ctx, agent, cachedList.find((r) => r.drumvaleId === agent.drumvaleId));
    if (made) next.push(made);
  }
  const running = new Set(agents.map((a) => a.drumvaleId));
  const containerRuns = agents.some((a) => a.container);
  for (const gone of cachedList.filter((r) => !running.has(r.drumvaleId))) {
    await setDeviceStatus(deps, gone.deviceId, "offline");
    if (gone.drumvaleId !== "native" && containerRuns) {
      log.info("Removing stale drumvale registration (replaced by new container)", { deviceId: gone.deviceId });
    } else {
      next.push({ ...gone, status: "offline" });
    }
  }
  await cleanUpDuplicates(ctx, agents, next);
  return next;
}

// Removes this machine's offline panel devices that duplicate one of its agents (same name)
// and are not in the list. Other machines' devices are theirs and are kept.
async function cleanUpDuplicates(ctx: SyncContext, agents: RunningAgent[], next: Registration[]): Promise<void> {
  const kept = new Set(next.map((r) => r.deviceId));
  const names = new Set([...agents.map((a) => a.name), ...next.map((r) => r.name)]);
  for (const d of ctx.devices) {
    if (d.device_type !== "desktop" || d.status !== "offline" || kept.has(d.id) || d.parent_device_id) continue;
    if (d.hostname !== ctx.hostname || !names.has(d.device_name ?? "")) continue;
    ctx.deps.log.info("Cleaning up duplicate offline device", { deviceId: d.id });
    await ctx.deps.service.deleteDevice(d.id).catch(() => undefined);
  }
}

// The 60-second heartbeat of every online registration; true when one was stale.
export async function heartbeatPass(deps: DeviceSyncDeps, list: Registration[], gatewayRunning: boolean): Promise<boolean> {
  let stale = false;
  for (const r of list.filter((x) => x.status === "online")) {
    try {
      await deps.service.sendDeviceHeartbeat(r.deviceId, { status: gatewayRunning ? "online" : "recovering", gateway_running: gatewayRunning });
    } catch (error) {
      deps.log.warn("Heartbeat failed", { deviceId: r.deviceId, error: errorText(error) });
      if (isStaleFailure(error)) stale = true;
    }
  }
  return stale;
}
