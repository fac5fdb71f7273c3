// The private key sealed under the user's password. Written form:
//   "v2:<iterations>:" + Base64(salt 16 ‖ IV 12 ‖ AES-256-GCM ciphertext with its tag)
// with the AES key from PBKDF2-HMAC-SHA-256 over the password. Two older forms are read
// only: the same layout without the prefix at 100,000 iterations, and a password XOR.
export const SEAL_ITERATIONS = 600_000;
const OLD_ITERATIONS = 100_000;
// A stored count beyond this is damage (or an attempt to stall the page), not a key.
const MAX_ITERATIONS = 10_000_000;

export function isWellFormedPrivateKey(text: string | null | undefined): text is string {
  return typeof text === "string" && /^0x[0-9a-fA-F]{64}$/.test(text);
}

export function encodeBase64(bytes: Uint8Array): string {
  let text = "";
  for (const byte of bytes) text += String.fromCharCode(byte);
  return btoa(text);
}

export function decodeBase64(text: string): Uint8Array {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

async function passwordKey(password: string, salt: Uint8Array, iterations: number): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey("raw", new TextEncoder().encode(password), "PBKDF2", false, ["deriveKey"]);
  return crypto.subtle.deriveKey(
    { name: "PBKDF2", salt: salt as BufferSource, iterations, hash: "SHA-256" },
    material,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

async function encrypt(privateKey: string, password: string, iterations: number): Promise<string> {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const key = await passwordKey(password, salt, iterations);
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, new TextEncoder().encode(privateKey)));
  const out = new Uint8Array(28 + sealed.length);
  out.set(salt, 0);
  out.set(iv, 16);
  out.set(sealed, 28);
  return encodeBase64(out);
}

async function decrypt(blob: string, password: string, iterations: number): Promise<string | null> {
  try {
    const bytes = decodeBase64(blob);
    if (bytes.length < 28 + 16) return null;
    const key = await passwordKey(password, bytes.slice(0, 16), iterations);
    const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: bytes.slice(16, 28) }, key, bytes.slice(28));
    return new TextDecoder("utf-8", { fatal: true }).decode(plain);
  } catch {
    return null;
  }
}

export async function sealPrivateKey(privateKey: string, password: string, iterations = SEAL_ITERATIONS): Promise<string> {
  return `v2:${iterations}:${await encrypt(privateKey, password, iterations)}`;
}

// The oldest form: byte i of the key text XOR the password's UTF-16 code at i mod its length.
export function decodeLegacyPrivateKey(stored: string, password: string): string | null {
  if (!password) return null;
  try {
    const bytes = decodeBase64(stored);
    return Array.from(bytes, (b, i) => String.fromCharCode(b ^ password.charCodeAt(i % password.length))).join("");
  } catch {
    return null;
  }
}

export interface OpenedKey {
  privateKey: string;
  // Stored in an older form (or fewer iterations): seal it again in the current form.
  reseal: boolean;
}

// The sealed key opened with the password; null for a wrong password or damaged data.
export async function openSealedKey(stored: string, password: string): Promise<OpenedKey | null> {
  const v2 = /^v2:(\d{1,8}):(.*)$/s.exec(stored);
  if (v2) {
    const iterations = Number(v2[1]);
    if (iterations < 1 || iterations > MAX_ITERATIONS) return null;
    const key = await decrypt(v2[2], password, iterations);
    return isWellFormedPrivateKey(key) ? { privateKey: key, reseal: iterations < SEAL_ITERATIONS } : null;
  }
  if (/^v\d+:/.test(stored)) return null; // a form of a later version
  const key = await decrypt(stored, password, OLD_ITERATIONS);
  if (key !== null) return isWellFormedPrivateKey(key) ? { privateKey: key, reseal: true } : null;
  const legacy = decodeLegacyPrivateKey(stored, password);
  return isWellFormedPrivateKey(legacy) ? { privateKey: legacy, reseal: true } : null;
}

