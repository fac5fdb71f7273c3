// The box key pair for the device registration and the message bridge. The pair exists
// only once the wallet key is unlocked in this page (signed in, restored or unlocked by
// hand); before that no pair is made, so none is published.
import { useEffect, useState } from "react";
import { ENCRYPTION_KEYS_UPDATED, currentEncryptionKeys, storeWalletEncryptionKeys, storedPublicKey, type EncryptionKeyPair } from "./boxKeys";
import { reason } from "./logs";
import { getSessionKey } from "./sessionKey";

export interface EncryptionKeysState {
  keyPair: EncryptionKeyPair | null;
  publicKey: string | null;
  secretKey: string | null;
  loading: boolean;
  error: string | null;
}

function read(): EncryptionKeysState {
  try {
    let pair = currentEncryptionKeys();
    const key = getSessionKey();
    if (!pair && key) pair = storeWalletEncryptionKeys(key);
    return { keyPair: pair, publicKey: pair?.publicKey ?? storedPublicKey(), secretKey: pair?.secretKey ?? null, loading: false, error: null };
  } catch (error) {
    return { keyPair: null, publicKey: null, secretKey: null, loading: false, error: reason(error) || "Failed to initialize encryption keys" };
  }
}

export function useEncryptionKeys(): EncryptionKeysState {
  const [state, setState] = useState<EncryptionKeysState>({ keyPair: null, publicKey: null, secretKey: null, loading: true, error: null });
  useEffect(() => {
    setState(read());
    const update = () => setState(read());
    window.addEventListener(ENCRYPTION_KEYS_UPDATED, update);
    return () => window.removeEventListener(ENCRYPTION_KEYS_UPDATED, update);
  }, []);
  return state;
}
