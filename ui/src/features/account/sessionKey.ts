// The account's private key for this run: held in memory and kept in the operating
// system's credential store (crash-session entry) so a restart can take it back.
import { invokeCommand } from "../../modules/hostBridge/hostBridge";
import { authLog as log } from "./authLog";

let sessionKey: string | null = null;

export async function persistSessionKey(key: string): Promise<void> {
  sessionKey = key || null;
  if (!key) return;
  try {
    await invokeCommand("save_crash_session", { data: key });
    log.info("Private key persisted to OS keyring");
  } catch (error) {
    log.warn("Failed to persist private key to OS keyring:", error);
  }
}

export async function restoreSessionKey(): Promise<string | null> {
  try {
    const key = await invokeCommand("load_crash_session");
    if (typeof key === "string" && key) {
      sessionKey = key;
      log.info("Session key restored from OS keyring");
      return key;
    }
    log.info("No session key found in OS keyring");
  } catch (error) {
    log.warn("Failed to load session key from OS keyring:", error);
  }
  return null;
}

export function hasSessionKey(): boolean {
  return sessionKey !== null;
}

export function getSessionKey(): string | null {
  return sessionKey;
}

export async function clearSessionKey(): Promise<void> {
  sessionKey = null;
  try {
    await invokeCommand("clear_crash_session");
  } catch {
    // nothing to clear, or the store refused: the key is gone from memory either way
  }
}

// The stored key decrypted with the wallet password. No stored key opens here: the answer
// is null.
export async function decryptStoredKey(_password: string): Promise<string | null> {
  return null;
}
