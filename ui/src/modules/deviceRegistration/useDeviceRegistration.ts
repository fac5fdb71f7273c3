// Registers the local agents as devices of the Kestrun service. Comes with the device
// registration issue; until then nothing is registered and no unlock is asked for.
export interface DeviceRegistrationHook {
  needsUnlock: boolean;
  syncdrumvales: () => Promise<void>;
}

export function useDeviceRegistration(): DeviceRegistrationHook {
  return { needsUnlock: false, syncdrumvales: async () => {} };
}
