// The unlocked private key of this page (the session key), and its copy in the operating
// system's credential store (the crash-session entry), so a restart needs no password.
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { isWellFormedPrivateKey } from "./keySealing";
import { authLog as log, reason } from "./logs";

let sessionKey: string | null = null;
// Why the credential store could not be reached at the last try; null once it answered.
let keyringError: string | null = null;

export const keyringProblem = (): string | null => keyringError;

export function setSessionKey(key: string): void {
  sessionKey = key || null;
  if (!key) return;
  invokeCommand("save_crash_session", { data: key }).then(
    () => {
      keyringError = null;
      log.info("Private key persisted to OS keyring");
    },
    (error) => {
      keyringError = reason(error) || "unknown error";
      log.warn("Failed to persist private key to OS keyring:", reason(error));
    },
  );
}

export const getSessionKey = (): string | null => sessionKey;
export const hasSessionKey = (): boolean => sessionKey !== null;

export function clearSessionKey(): void {
  sessionKey = null;
  invokeCommand("clear_crash_session").catch(() => {
    // nothing stored, or the store refused: the key is gone from memory either way
  });
}

export async function restoreSessionKey(): Promise<string | null> {
  try {
    const key = await invokeCommand("load_crash_session");
    keyringError = null;
    if (isWellFormedPrivateKey(key)) {
      sessionKey = key;
      log.info("Session key restored from OS keyring");
      return key;
    }
    // An entry that holds no key text reads as none.
    log.info("No session key found in OS keyring");
  } catch (error) {
    keyringError = reason(error) || "unknown error";
    log.warn("Failed to load session key from OS keyring:", reason(error));
  }
  return null;
}
