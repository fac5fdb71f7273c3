// The panel's end-to-end box key pair, kept in memory for the session; the root hands keys
// over through keepEncryptionKeys. Deriving a pair from the account key is refused.
import { useEffect, useState } from "react";

export interface EncryptionKeyPair {
  publicKey: string;
  secretKey: string;
}

export const ENCRYPTION_KEYS_UPDATED = "encryption-keys-updated";

let keys: (EncryptionKeyPair & { derivedFrom?: string }) | null = null;

export function deriveEncryptionKeyPairFromHex(_hex: string): EncryptionKeyPair {
  throw new Error("End-to-end key derivation is not available yet");
}

// Keeps the pair for this session (the secret key only in memory) and tells its readers.
export function keepEncryptionKeys(pair: EncryptionKeyPair & { derivedFrom: string }): void {
  keys = pair;
  window.dispatchEvent(new Event(ENCRYPTION_KEYS_UPDATED));
}

export function useEncryptionKeys(): EncryptionKeyPair | null {
  const [pair, setPair] = useState(keys);
  useEffect(() => {
    const update = () => setPair(keys);
    window.addEventListener(ENCRYPTION_KEYS_UPDATED, update);
    return () => window.removeEventListener(ENCRYPTION_KEYS_UPDATED, update);
  }, []);
  return pair;
}
