// The stored wallet record (public data only; the key is stored encrypted elsewhere).
export const WALLET_KEY = "drumvale_wallet";
export const ENCRYPTED_KEY_KEY = "drumvale_encrypted_key";

export interface WalletRecord {
  address: string;
  publicKey: string;
  tarnquillId?: string;
}

export function readWalletRecord(): WalletRecord | null {
  try {
    const text = localStorage.getItem(WALLET_KEY);
    if (!text) return null;
    const record = JSON.parse(text) as WalletRecord;
    return record && typeof record.address === "string" ? record : null;
  } catch {
    return null;
  }
}

export function hasWalletRecord(): boolean {
  return readWalletRecord() !== null;
}
