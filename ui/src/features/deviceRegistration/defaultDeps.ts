// The registration's outside functions in the page: the account's service client and
// wallet, the host's name, local storage.
import { currentEncryptionKeys, storedPublicKey } from "../account/boxKeys";
import api from "../account/service/api";
import { isAuthenticated } from "../account/service/token";
import { getSessionKey } from "../account/sessionKey";
import { loadWallet, signMessage } from "../account/wallet";
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { createLogger } from "../../lib/logger/logger";
import type { DeviceSyncDeps } from "./types";

export function defaultDeviceSyncDeps(): Omit<DeviceSyncDeps, "setNeedsUnlock"> {
  return {
    service: {
      isAuthenticated,
      getMyDevices: () => api.getMyDevices(),
      registerDevice: (body) => api.registerDevice(body),
      sendDeviceHeartbeat: (id, body) => api.sendDeviceHeartbeat(id, body),
      updateDevice: (id, body) => api.updateDevice(id, body),
      reparentEmployees: (id, old) => api.reparentEmployees(id, old),
      deleteDevice: (id) => api.deleteDevice(id),
    },
    wallet: {
      walletPublicKey: () => loadWallet()?.publicKey ?? null,
      sessionKey: getSessionKey,
      sign: signMessage,
      boxPublicKey: () => currentEncryptionKeys()?.publicKey ?? storedPublicKey(),
    },
    hostName: async () => {
      const name = await invokeCommand("get_hostname");
      return typeof name === "string" ? name.trim() || null : null;
    },
    storage: window.localStorage,
    random: Math.random,
    log: createLogger("DeviceRegistration"),
  };
}
