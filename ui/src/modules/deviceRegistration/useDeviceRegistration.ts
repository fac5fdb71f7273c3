// The registration of the local agents as devices of the Kestrun service. The hook
// registers nothing and never asks for an unlock.
export interface DeviceRegistrationHook {
  needsUnlock: boolean;
  syncdrumvales: () => Promise<void>;
}

export function useDeviceRegistration(): DeviceRegistrationHook {
  return { needsUnlock: false, syncdrumvales: async () => {} };
}
