// The account key of this run: taken back from the credential store after a restart, or
// unlocked by hand with the wallet password; either way it also gives the end-to-end keys.
import { useCallback, useEffect, useRef } from "react";
import { authLog as log } from "./authLog";
import { deriveEncryptionKeyPairFromHex, keepEncryptionKeys } from "./encryptionKeys";
import { decryptStoredKey, hasSessionKey, persistSessionKey, restoreSessionKey } from "./sessionKey";
import { hasWalletRecord } from "./walletRecord";

// How long after a manual unlock the devices are registered again.
export const SYNC_AFTER_UNLOCK_MS = 500;

// The account key's hexadecimal digits without a leading "0x" give the end-to-end key pair.
function keepKeysFrom(privateKey: string): void {
  const hex = privateKey.startsWith("0x") ? privateKey.slice(2) : privateKey;
  keepEncryptionKeys({ ...deriveEncryptionKeyPairFromHex(hex), derivedFrom: "wallet" });
}

const reason = (error: unknown) => (error instanceof Error ? error.message : String(error));

// Signed in with a wallet record but no key in memory: take it from the credential store.
export function useSessionKeyRestore(isAuthenticated: boolean): void {
  useEffect(() => {
    if (!isAuthenticated || !hasWalletRecord() || hasSessionKey()) return;
    (async () => {
      try {
        const key = await restoreSessionKey();
        if (!key) {
          log.warn("No private key in OS keyring — device registration will need manual unlock");
          return;
        }
        try {
          keepKeysFrom(key);
        } catch (error) {
          log.warn("Failed to derive encryption keys:", reason(error));
        }
        log.info("Private key restored from OS keyring — device registration ready");
      } catch (error) {
        log.warn("Failed to restore private key from OS keyring:", reason(error));
      }
    })();
  }, [isAuthenticated]);
}

// The unlock by password: true when the stored key opened; the devices sync shortly after.
export function useManualUnlock(syncDevices: () => Promise<void>): (password: string) => Promise<boolean> {
  const sync = useRef(syncDevices);
  sync.current = syncDevices;
  return useCallback(async (password: string): Promise<boolean> => {
    try {
      const key = await decryptStoredKey(password);
      if (!key) return false;
      await persistSessionKey(key);
      try {
        keepKeysFrom(key);
      } catch {
        // the device registration works without the end-to-end keys
      }
      setTimeout(() => void sync.current(), SYNC_AFTER_UNLOCK_MS);
      return true;
    } catch {
      return false;
    }
  }, []);
}
