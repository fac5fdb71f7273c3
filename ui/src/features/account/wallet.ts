// The wallet: its stored record, the sealed private key, creating, unlocking and signing.
import { errorText } from "../../lib/errors/errorText";
import { authLog as log } from "./logs";
import { isWellFormedPrivateKey, openSealedKey, sealPrivateKey } from "./keySealing";
import { pointsStoreApiUrl } from "./service/pageSettings";
import { loadWalletLib } from "./walletLibLoader";

export const WALLET_KEY = "drumvale_wallet";
export const ENCRYPTED_KEY_KEY = "drumvale_encrypted_key";

export interface WalletRecord {
  address: string;
  publicKey: string;
  isLocked: boolean;
  tarnquillId?: string;
}

export interface NewWallet {
  address: string;
  publicKey: string;
  mnemonic: string;
}

const withPrefix = (key: string) => (key.startsWith("0x") ? key : `0x${key}`);

// A fresh random key (lower-case digits) with its address; nothing is stored.
export async function createWallet(): Promise<NewWallet> {
  const lib = await loadWalletLib();
  for (;;) {
    const bytes = crypto.getRandomValues(new Uint8Array(32));
    const key = `0x${Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("")}`;
    try {
      return { ...lib.keyPairOf(key), mnemonic: key };
    } catch {
      // zero or beyond the curve's order: draw again
    }
  }
}

// The points store's id for the address, or null (never a reason to stop).
export async function fetchTarnquillId(address: string): Promise<string | null> {
  try {
    const response = await fetch(`${pointsStoreApiUrl()}/api/point/getWalletID`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ wallet: address }),
    });
    const answer = await response.json();
    if (answer?.success === true && answer.data) return String(answer.data);
    log.warn("Failed to get Tarnquill ID:", answer?.msg || "Unknown error");
  } catch (error) {
    log.warn("Failed to fetch Tarnquill ID:", errorText(error));
  }
  return null;
}

// Stores the wallet of a key text under a password. A key the library refuses fails here,
// before anything is written; the record is written only once the key is sealed.
export async function saveWallet(privateKey: string, password: string): Promise<void> {
  const key = withPrefix(privateKey);
  if (!isWellFormedPrivateKey(key)) throw new Error("invalid private key");
  const { address, publicKey } = (await loadWalletLib()).keyPairOf(key);
  const sealed = await sealPrivateKey(key, password);
  const tarnquillId = await fetchTarnquillId(address);
  const record: WalletRecord = { address, publicKey, isLocked: false, ...(tarnquillId ? { tarnquillId } : {}) };
  localStorage.setItem(WALLET_KEY, JSON.stringify(record));
  localStorage.setItem(ENCRYPTED_KEY_KEY, sealed);
}

// The stored record; a missing or unreadable one (not an object with an address) is none.
export function loadWallet(): WalletRecord | null {
  try {
    const record = JSON.parse(localStorage.getItem(WALLET_KEY) ?? "null");
    if (!record || typeof record !== "object" || typeof record.address !== "string" || !record.address) return null;
    return record as WalletRecord;
  } catch {
    return null;
  }
}

export const hasWallet = (): boolean => loadWallet() !== null;

// The stored key opened with the password, or null (wrong password, none, damaged). An
// older stored form is sealed again in the current form once the right password opens it.
export async function unlockPrivateKey(password: string): Promise<string | null> {
  const stored = localStorage.getItem(ENCRYPTED_KEY_KEY);
  if (!stored) return null;
  const opened = await openSealedKey(stored, password);
  if (!opened) return null;
  if (opened.reseal) {
    try {
      const sealed = await sealPrivateKey(opened.privateKey, password);
      if (localStorage.getItem(ENCRYPTED_KEY_KEY) === stored) localStorage.setItem(ENCRYPTED_KEY_KEY, sealed);
    } catch (error) {
      log.warn("Failed to re-seal the stored key:", errorText(error));
    }
  }
  return opened.privateKey;
}

export function clearWallet(): void {
  localStorage.removeItem(WALLET_KEY);
  localStorage.setItem(ENCRYPTED_KEY_KEY, "");
  localStorage.removeItem(ENCRYPTED_KEY_KEY);
}

export async function signMessage(message: string, privateKey: string): Promise<string> {
  return (await loadWalletLib()).signPersonalMessage(message, withPrefix(privateKey));
}

// The address of a key text (the wallet library's, so a chunk may be fetched first).
export async function addressOfKey(privateKey: string): Promise<string> {
  return (await loadWalletLib()).keyPairOf(withPrefix(privateKey)).address;
}

export function formatAddress(address: string, keep = 6): string {
  if (address.length <= 2 * keep + 3) return address;
  return `${address.slice(0, keep)}...${address.slice(-keep)}`;
}

export async function refreshTarnquillId(): Promise<string | null> {
  const record = loadWallet();
  if (!record) return null;
  const id = await fetchTarnquillId(record.address);
  if (id) localStorage.setItem(WALLET_KEY, JSON.stringify({ ...record, tarnquillId: id }));
  return id;
}

