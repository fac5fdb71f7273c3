// A test fake of the service's device calls and the wallet, over one in-memory device list,
// with every call recorded.
import type { Logger } from "../../lib/logger/logger";
import type { DeviceSyncDeps, ServerDevice } from "./types";

export interface FakeDeviceWorld {
  devices: ServerDevice[];
  // Heartbeat refusals by device id (the error text).
  heartbeatErrors: Record<string, string>;
  calls: string[];
  lines: string[];
  needsUnlock: boolean | null;
  sessionKey: string | null;
  deps: DeviceSyncDeps;
}

export function memoryStorage(init: Record<string, string> = {}): Storage {
  const map = new Map(Object.entries(init));
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    getItem: (k) => map.get(k) ?? null,
    key: (i) => [...map.keys()][i] ?? null,
    removeItem: (k) => void map.delete(k),
    setItem: (k, v) => void map.set(k, String(v)),
  };
}

export function fakeDeviceWorld(devices: ServerDevice[] = [], storage = memoryStorage(), hostName: string | null = "host-a"): FakeDeviceWorld {
  let next = 1;
  const line = (level: string) => (message: string) => void world.lines.push(`${level} ${message}`);
  const log: Logger = { debug: line("debug"), info: line("info"), warn: line("warn"), error: line("error") };
  const world: FakeDeviceWorld = {
    devices,
    heartbeatErrors: {},
    calls: [],
    lines: [],
    needsUnlock: null,
    sessionKey: "0xkey",
    deps: {
      service: {
        isAuthenticated: () => true,
        getMyDevices: async () => ({ devices: world.devices.map((d) => ({ ...d })) }),
        registerDevice: async (body) => {
          const id = `new-${next++}`;
          world.calls.push(`register ${body.device_name} ${body.hostname} sig=${body.signature}`);
          world.devices.push({ id, device_name: String(body.device_name), device_type: "desktop", hostname: String(body.hostname), status: "online" });
          return { id, device_name: body.device_name };
        },
        sendDeviceHeartbeat: async (id, body) => {
          world.calls.push(`heartbeat ${id} ${body.status}`);
          if (world.heartbeatErrors[id]) throw new Error(world.heartbeatErrors[id]);
          return { success: true };
        },
        updateDevice: async (id, body) => void world.calls.push(`update ${id} ${JSON.stringify(body)}`),
        reparentEmployees: async (id, old) => {
          world.calls.push(`reparent ${old} -> ${id}`);
          return { moved: 2 };
        },
        deleteDevice: async (id) => void world.calls.push(`delete ${id}`),
      },
      wallet: {
        walletPublicKey: () => "0xpub",
        sessionKey: () => world.sessionKey,
        sign: async (text) => `signed(${text})`,
        boxPublicKey: () => "box-pk",
      },
      hostName: async () => hostName,
      storage,
      random: () => 0.5,
      log,
      setNeedsUnlock: (v) => void (world.needsUnlock = v),
    },
  };
  return world;
}
