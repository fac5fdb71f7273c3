// The wallet key of this run, for signing and the box keys: taken back from the credential
// store at start (signed in, no key in memory), or unlocked by hand with the password.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useAccountGeneration } from "./accountSession";
import { prepareBoxCrypto } from "./boxCrypto";
import { storeWalletEncryptionKeys } from "./boxKeys";
import { errorText } from "../../lib/errors/errorText";
import { authLog as log } from "./logs";
import { checkKeyring, hasSessionKey, keyringProblem, restoreSessionKey, setSessionKey, subscribeKeyring } from "./sessionKey";
import { hasWallet, unlockPrivateKey } from "./wallet";

// How long after a manual unlock the devices are registered again.
export const SYNC_AFTER_UNLOCK_MS = 500;

// Also at each change of the account signed in: one another tab signed in has no key in
// this page until it is taken back.
export function useSessionKeyRestore(isAuthenticated: boolean): void {
  const generation = useAccountGeneration();
  useEffect(() => {
    if (!isAuthenticated || !hasWallet() || hasSessionKey()) return;
    (async () => {
      try {
        await prepareBoxCrypto();
        const key = await restoreSessionKey();
        if (!key) {
          log.warn("No private key in OS keyring — device registration will need manual unlock");
          return;
        }
        storeWalletEncryptionKeys(key);
        log.info("Private key restored from OS keyring — device registration ready");
      } catch (error) {
        log.warn("Failed to restore private key from OS keyring:", errorText(error));
      }
    })();
  }, [isAuthenticated, generation]);
}

// The unlock by password: true when the stored key opened (no request to the service); the
// devices sync shortly after.
export function useManualUnlock(syncDevices: () => Promise<void>): (password: string) => Promise<boolean> {
  const sync = useRef(syncDevices);
  sync.current = syncDevices;
  return useCallback(async (password: string): Promise<boolean> => {
    try {
      const key = await unlockPrivateKey(password);
      if (!key) return false;
      await prepareBoxCrypto();
      setSessionKey(key);
      storeWalletEncryptionKeys(key);
      setTimeout(() => void sync.current(), SYNC_AFTER_UNLOCK_MS);
      return true;
    } catch {
      return false;
    }
  }, []);
}

// Why the credential store cannot be reached (null while it answers), asked once when the
// calling page shows; `retry` asks again.
export function useKeyringCheck(): { problem: string | null; checking: boolean; retry: () => void } {
  const problem = useSyncExternalStore(subscribeKeyring, keyringProblem);
  const [checking, setChecking] = useState(false);
  const retry = useCallback(() => {
    setChecking(true);
    void checkKeyring().finally(() => setChecking(false));
  }, []);
  useEffect(retry, [retry]);
  return { problem, checking, retry };
}
