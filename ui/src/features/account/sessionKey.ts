// The unlocked private key of this page (the session key), and its copy in the operating
// system's credential store (the crash-session entry), so a restart needs no password.
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { isWellFormedPrivateKey } from "./keySealing";
import { errorText } from "../../lib/errors/errorText";
import { authLog as log } from "./logs";

let sessionKey: string | null = null;
// Why the credential store could not be reached at the last try; null once it answered.
let keyringError: string | null = null;
const keyringListeners = new Set<() => void>();

function setKeyringError(error: string | null): void {
  if (error === keyringError) return;
  keyringError = error;
  keyringListeners.forEach((listener) => listener());
}

export const keyringProblem = (): string | null => keyringError;

// Called whenever that answer changes (for useSyncExternalStore); returns the unsubscribe.
export function subscribeKeyring(listener: () => void): () => void {
  keyringListeners.add(listener);
  return () => void keyringListeners.delete(listener);
}

export function setSessionKey(key: string): void {
  sessionKey = key || null;
  if (!key) return;
  invokeCommand("save_crash_session", { data: key }).then(
    () => {
      setKeyringError(null);
      log.info("Private key persisted to OS keyring");
    },
    (error) => {
      setKeyringError(errorText(error) || "unknown error");
      log.warn("Failed to persist private key to OS keyring:", errorText(error));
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

// Forgets this page's key alone: another tab changed the stored account, and the credential
// store's copy is that tab's now.
export function forgetSessionKeyOfPage(): void {
  sessionKey = null;
}

export async function restoreSessionKey(): Promise<string | null> {
  try {
    const key = await invokeCommand("load_crash_session");
    setKeyringError(null);
    if (isWellFormedPrivateKey(key)) {
      sessionKey = key;
      log.info("Session key restored from OS keyring");
      return key;
    }
    // An entry that holds no key text reads as none.
    log.info("No session key found in OS keyring");
  } catch (error) {
    setKeyringError(errorText(error) || "unknown error");
    log.warn("Failed to load session key from OS keyring:", errorText(error));
  }
  return null;
}

// Whether the credential store answers, without taking anything from it: the set-up page
// asks before there is a key to keep. True when it answered.
export async function checkKeyring(): Promise<boolean> {
  try {
    await invokeCommand("load_crash_session");
    setKeyringError(null);
    return true;
  } catch (error) {
    setKeyringError(errorText(error) || "unknown error");
    log.warn("OS keyring cannot be reached:", errorText(error));
    return false;
  }
}
