// The registration of the local agents as devices of the Kestrun service, for the life of
// the interface's root: the synchronisation's triggers, the heartbeat, and the offline
// heartbeats at unmount.
import { errorText } from "../../lib/errors/errorText";
import { useCallback, useEffect, useRef, useState } from "react";
import { useAppStore } from "../../store/appStore";
import { isGatewayPortAlive } from "../gateway/gatewayCommands";
import { defaultDeviceSyncDeps } from "./defaultDeps";
import { heartbeatPass, setDeviceStatus, syncDrumvales } from "./deviceSync";
import { useAccountAddress } from "../account/accountSession";
import { claimRegistrations, loadRegistrations, saveRegistrations } from "./registrations";
import { runningAgents } from "./runningAgents";
import { createSyncRunner } from "./syncRunner";
import type { DeviceSyncDeps, Registration } from "./types";

// Waits of the triggers, in milliseconds.
export const MOUNT_SYNC_DELAYS_MS = [5000, 15000, 30000];
export const RETRY_INTERVAL_MS = 15000;
export const HEARTBEAT_INTERVAL_MS = 60000;
export const STALE_RESYNC_MS = 2000;

export interface DeviceRegistrationHook {
  registrations: Registration[];
  isRegistering: boolean;
  error: string | null;
  needsUnlock: boolean;
  syncdrumvales: () => Promise<void>;
  clearNeedsUnlock: () => void;
  refresh: () => Promise<void>;
}

export interface DeviceRegistrationOptions {
  deps?: Partial<DeviceSyncDeps>;
  // The host's answer whether the gateway's port is alive.
  isPortAlive?: () => Promise<boolean>;
}

export function useDeviceRegistration(options: DeviceRegistrationOptions = {}): DeviceRegistrationHook {
  const [needsUnlock, setNeedsUnlock] = useState(false);
  const [isRegistering, setIsRegistering] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const deps = useRef<DeviceSyncDeps>({ ...defaultDeviceSyncDeps(), ...options.deps, setNeedsUnlock }).current;
  const portAlive = options.isPortAlive ?? isGatewayPortAlive;
  // Tokens live here only; the stored list carries none.
  const listRef = useRef<Registration[]>(loadRegistrations(deps.storage));
  const [registrations, setRegistrations] = useState<Registration[]>(listRef.current);

  const store = useCallback((list: Registration[]) => {
    listRef.current = list;
    saveRegistrations(deps.storage, list);
    setRegistrations(list);
  }, [deps]);

  const runOnce = useCallback(async () => {
    if (!deps.service.isAuthenticated()) {
      deps.log.debug("[SYNC] SKIP: not authenticated");
      return;
    }
    if (!deps.wallet.walletPublicKey()) return;
    setIsRegistering(true);
    try {
      const s = useAppStore.getState();
      const alive = s.gatewayStatus?.native_running ? false : await portAlive().catch(() => false);
      const next = await syncDrumvales(deps, runningAgents(s.gatewayStatus, s.containers, alive), listRef.current);
      if (next) store(next);
    } catch (e) {
      deps.log.error("Failed to sync drumvales", { error: String(e) });
      setError(errorText(e));
    } finally {
      setIsRegistering(false);
    }
  }, [deps, portAlive, store]);

  const syncdrumvales = useRef(createSyncRunner(() => runOnce())).current;

  const refresh = useCallback(async () => {
    const s = useAppStore.getState();
    await Promise.allSettled([s.refreshContainers(), s.refreshGatewayStatus()]);
    await syncdrumvales();
  }, [syncdrumvales]);

  useAccountOwner(deps, store);
  useMountTriggers(deps, syncdrumvales, listRef);
  useStateKeyTrigger(deps, syncdrumvales);
  useTimedTriggers(deps, syncdrumvales, listRef, registrations, store);

  return { registrations, isRegistering, error, needsUnlock, syncdrumvales, clearNeedsUnlock: () => setNeedsUnlock(false), refresh };
}

type ListRef = { current: Registration[] };

// Another account signed in: the earlier account's registrations go (the state key's sign-in
// part then synchronises for the new one). Runs before the other triggers.
function useAccountOwner(deps: DeviceSyncDeps, store: (list: Registration[]) => void) {
  const address = useAccountAddress();
  useEffect(() => {
    if (claimRegistrations(deps.storage, address)) {
      deps.log.info("Another account signed in; its registrations start afresh");
      store([]);
    }
  }, [address]);
}

// At mount: refresh the store, then synchronise after 5, 15 and 30 s. At unmount: every
// registration goes offline (failures ignored).
function useMountTriggers(deps: DeviceSyncDeps, sync: () => Promise<void>, listRef: ListRef) {
  useEffect(() => {
    const s = useAppStore.getState();
    void Promise.allSettled([s.refreshContainers(), s.refreshGatewayStatus()]);
    const timers = MOUNT_SYNC_DELAYS_MS.map((ms) => setTimeout(() => void sync(), ms));
    return () => {
      timers.forEach(clearTimeout);
      for (const r of listRef.current) void setDeviceStatus(deps, r.deviceId, "offline");
    };
  }, []);
}

// The state key: run mode, the containers' ids and states, the gateway, the sign-in.
function useStateKeyTrigger(deps: DeviceSyncDeps, sync: () => Promise<void>) {
  const key = useAppStore((s) =>
    [
      s.runMode,
      JSON.stringify(s.containers.map((c) => ({ id: c.id, status: c.status }))),
      s.gatewayStatus?.running ? "running" : "stopped",
      deps.service.isAuthenticated() ? "authed" : "unauthed",
    ].join(":"),
  );
  useEffect(() => {
    void sync();
  }, [key]);
}

// The retry while nothing is online, and the heartbeat while there are registrations.
function useTimedTriggers(deps: DeviceSyncDeps, sync: () => Promise<void>, listRef: ListRef, list: Registration[], store: (l: Registration[]) => void) {
  const anyOnline = list.some((r) => r.status === "online");
  useEffect(() => {
    if (anyOnline) return;
    const timer = setInterval(() => {
      if (!deps.service.isAuthenticated()) return;
      deps.log.info("Retry - no online services registered");
      void sync();
    }, RETRY_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [anyOnline]);

  const hasAny = list.length > 0;
  useEffect(() => {
    if (!hasAny) return;
    const timer = setInterval(async () => {
      const running = useAppStore.getState().gatewayStatus?.running === true;
      if (!(await heartbeatPass(deps, listRef.current, running))) return;
      deps.log.warn("Clearing stale device registrations and re-syncing...");
      store([]);
      setTimeout(() => void sync(), STALE_RESYNC_MS);
    }, HEARTBEAT_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [hasAny]);
}
