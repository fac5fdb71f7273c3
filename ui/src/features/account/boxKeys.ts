// The end-to-end box key pair (X25519, XSalsa20-Poly1305), derived from the wallet key:
// the secret key is the first 32 bytes of SHA-512 of the key's bytes. Only the public key
// (and where it came from) is stored; the secret key lives in page memory.
import { boxCrypto } from "./boxCrypto";
import { decodeBase64, encodeBase64 } from "./keySealing";
import { errorText } from "../../lib/errors/errorText";
import { authLog as log } from "./logs";

export { decodeBase64, encodeBase64 };
export const ENCRYPTION_KEYS_KEY = "kestrun_encryption_keys";

export interface EncryptionKeyPair {
  publicKey: string;
  secretKey: string;
}

export const encodeUTF8 = (text: string): Uint8Array => new TextEncoder().encode(text);
export const decodeUTF8 = (bytes: Uint8Array): string => new TextDecoder().decode(bytes);

export function hexToBytes(hex: string): Uint8Array {
  if (hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) throw new Error("Invalid hex string");
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export function deriveEncryptionKeyPair(bytes: Uint8Array): EncryptionKeyPair {
  const nacl = boxCrypto();
  const pair = nacl.box.keyPair.fromSecretKey(nacl.hash(bytes).slice(0, 32));
  return { publicKey: encodeBase64(pair.publicKey), secretKey: encodeBase64(pair.secretKey) };
}

export const deriveEncryptionKeyPairFromHex = (hex: string): EncryptionKeyPair =>
  deriveEncryptionKeyPair(hexToBytes(hex.startsWith("0x") ? hex.slice(2) : hex));

export const createDeviceRegisterMessage = (name: string, type: string, publicKey: string): string =>
  `Register device: ${name}|${type}|${publicKey}`;

// The pair of this page: set from the wallet key at sign-in, restore and unlock.
let current: EncryptionKeyPair | null = null;

export const currentEncryptionKeys = (): EncryptionKeyPair | null => current;

// Derives the pair from the key text, keeps it in memory and stores its public half; null
// (logged) when the key gives none. Its readers (the bridge, the registration) ask
// currentEncryptionKeys() when they need the pair.
export function storeWalletEncryptionKeys(privateKey: string): EncryptionKeyPair | null {
  try {
    const pair = deriveEncryptionKeyPairFromHex(privateKey);
    current = pair;
    localStorage.setItem(ENCRYPTION_KEYS_KEY, JSON.stringify({ publicKey: pair.publicKey, derivedFrom: "wallet" }));
    return pair;
  } catch (error) {
    log.warn("Failed to derive encryption keys:", errorText(error));
    return null;
  }
}

export function forgetEncryptionSecret(): void {
  current = null;
}

// The stored public half; a record from an older version that still holds the secret key
// is written again without it.
export function storedPublicKey(): string | null {
  try {
    const stored = JSON.parse(localStorage.getItem(ENCRYPTION_KEYS_KEY) ?? "null");
    if (!stored || typeof stored.publicKey !== "string") return null;
    if ("secretKey" in stored) {
      const { secretKey: _dropped, ...rest } = stored;
      localStorage.setItem(ENCRYPTION_KEYS_KEY, JSON.stringify(rest));
    }
    return stored.publicKey;
  } catch {
    return null;
  }
}
