// What the bridge accepts: the sender rule, the service's mark on control messages, the
// opening of sealed content with the sender's published key, and the fail-closed sealing
// of what goes back.
import type { ServerDevice } from "../deviceRegistration/types";
import { encryptMessage, openSealed } from "./boxMessages";

export interface ServiceMessage {
  id: string;
  from_device_id?: string;
  content: string;
  message_type?: string;
  metadata?: Record<string, unknown> | null;
  created_at?: string;
  // Set by the service only (devices cannot set top-level members).
  origin?: string;
}

export interface InboxMessage extends ServiceMessage {
  receivedOnDeviceId: string;
  decryptedContent: string;
  decryptionFailed: boolean;
  // Control messages only: sent by the service itself, or by one of the account's phones
  // and opened with its key (a phone without a key: sent in plain text).
  fromOwnDevice?: boolean;
  // The nonce of its sealed content, when that opened: used up once the message is
  // dispatched (the bridge's memory).
  nonce?: string;
  // When a page of the panel first took it (ms since the epoch; messageClaims.ts): its task
  // folder is named by this moment, so a page taking it up works on in the same folder.
  firstTakenAt?: number;
  // The tag of its gateway stream's events when not its id: a message taken up from a page
  // gone mid-answer gets one of its own, since that page's stream may still be running.
  streamTag?: string;
}

export interface KeyPair {
  publicKey: string;
  secretKey: string;
}

export const DECRYPTION_FAILED_TEXT = "[解密失败]";
// Sealed content longer than this (in characters; it is JSON and Base64) is refused before
// it is parsed or opened. Media travel as files, not inside messages.
export const SEALED_CONTENT_LIMIT = 256 * 1024;
export const CONTROL_KINDS = ["employee_notification", "role_setup", "cron_action"] as const;
export type ControlKind = (typeof CONTROL_KINDS)[number];

export function controlKindOf(message: ServiceMessage): ControlKind | null {
  const meta = message.metadata ?? {};
  return CONTROL_KINDS.find((k) => Boolean(meta[k])) ?? null;
}

export const isServiceMarked = (message: ServiceMessage): boolean => message.origin === "service";

export type SenderVerdict = { ok: true; device: ServerDevice } | { ok: false; reason: "unknown" | "panel" | "own" };

// A sender counts only when it is a known device of the account that is neither a panel
// nor one of this panel's devices.
export function senderVerdict(fromId: string | undefined, known: ReadonlyMap<string, ServerDevice>, ownIds: ReadonlySet<string>): SenderVerdict {
  if (!fromId) return { ok: false, reason: "unknown" };
  if (ownIds.has(fromId)) return { ok: false, reason: "own" };
  const device = known.get(fromId);
  if (!device) return { ok: false, reason: "unknown" };
  if (device.device_type === "desktop") return { ok: false, reason: "panel" };
  return { ok: true, device };
}

export const isSealed = (message: ServiceMessage): boolean => message.metadata?.encrypted === true;

// Sealed content above the limit (checked before anything parses it).
export const isOversized = (message: ServiceMessage): boolean =>
  isSealed(message) && typeof message.content === "string" && message.content.length > SEALED_CONTENT_LIMIT;

export interface Opened {
  text: string;
  failed: boolean;
  // The nonce of sealed content that opened, and whether this panel sealed it.
  nonce?: string;
  sealedHere?: boolean;
}

// Opens a message from an accepted sender. Sealed content opens only with the sender's
// published key; plain text from a device that has a key counts as a failure.
export function decryptIncoming(message: ServiceMessage, sender: ServerDevice | undefined, keyPair: KeyPair | null): Opened {
  const senderKey = sender?.encryption_public_key || null;
  if (!isSealed(message)) return senderKey ? { text: DECRYPTION_FAILED_TEXT, failed: true } : { text: message.content, failed: false };
  if (!keyPair || !senderKey || isOversized(message)) return { text: DECRYPTION_FAILED_TEXT, failed: true };
  try {
    return { ...openSealed(message.content, senderKey, keyPair.secretKey), failed: false };
  } catch {
    return { text: DECRYPTION_FAILED_TEXT, failed: true };
  }
}

export interface Outgoing {
  content: string;
  metadata?: { encrypted: true };
}

// What goes to a device: sealed for its key when it has one; plain only to a device that
// has none. Null when it has a key and sealing is impossible: then nothing is sent.
export function sealFor(text: string, device: ServerDevice | undefined, keyPair: KeyPair | null): Outgoing | null {
  const key = device?.encryption_public_key;
  if (!key) return { content: text };
  if (!keyPair) return null;
  try {
    return { content: JSON.stringify(encryptMessage(text, key, keyPair.secretKey)), metadata: { encrypted: true } };
  } catch {
    return null;
  }
}
