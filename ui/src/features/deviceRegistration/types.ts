// The shapes of the device registration: the running agents, the stored registrations,
// the service's device records, and the outside functions the synchronisation uses.
import type { Logger } from "../../lib/logger/logger";

export interface RunningAgent {
  drumvaleId: string;
  name: string;
  port: number;
  gatewayToken?: string;
  // True for a gateway container (its registration may be replaced by another container).
  container: boolean;
}

export interface Registration {
  drumvaleId: string;
  deviceId: string;
  name: string;
  status: "online" | "offline";
  port: number;
  // Kept in memory only: never written to local storage.
  gatewayToken?: string;
}

export interface ServerDevice {
  id: string;
  device_name?: string;
  device_type?: string;
  hostname?: string;
  status?: string;
  encryption_public_key?: string | null;
  parent_device_id?: string | null;
}

// The service calls of the registration (the account's service client in the page).
export interface DeviceServiceClient {
  isAuthenticated: () => boolean;
  getMyDevices: () => Promise<unknown>;
  registerDevice: (body: Record<string, unknown>) => Promise<unknown>;
  sendDeviceHeartbeat: (id: string, body: Record<string, unknown>) => Promise<unknown>;
  updateDevice: (id: string, body: Record<string, unknown>) => Promise<unknown>;
  reparentEmployees: (id: string, oldParentId: string) => Promise<unknown>;
  deleteDevice: (id: string) => Promise<unknown>;
}

// The wallet's part: the stored record, the unlocked key, the signature, the box key.
export interface DeviceWallet {
  walletPublicKey: () => string | null;
  sessionKey: () => string | null;
  sign: (text: string, privateKey: string) => Promise<string>;
  boxPublicKey: () => string | null;
}

export interface DeviceSyncDeps {
  service: DeviceServiceClient;
  wallet: DeviceWallet;
  // The machine's host name from the host; null or empty when it has none.
  hostName: () => Promise<string | null>;
  storage: Storage;
  random: () => number;
  log: Logger;
  setNeedsUnlock: (value: boolean) => void;
}
