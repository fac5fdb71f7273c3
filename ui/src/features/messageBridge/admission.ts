// The gate of the inbox: control messages need the service's mark; other messages and
// sync requests need a sender that is one of the account's phones. An unknown sender
// refreshes the known devices once first. What fails is dropped with a log line: never
// answered, forwarded or stored.
import type { ServerDevice } from "../deviceRegistration/types";
import type { Logger } from "../../lib/logger/logger";
import { controlKindOf, decryptIncoming, isServiceMarked, senderVerdict, type InboxMessage, type KeyPair, type SenderVerdict, type ServiceMessage } from "./inbound";

export interface AdmissionDeps {
  known: () => ReadonlyMap<string, ServerDevice>;
  refreshKnown: () => Promise<void>;
  ownDeviceIds: () => ReadonlySet<string>;
  keyPair: () => KeyPair | null;
  log: Logger;
}

export async function checkSender(fromId: string | undefined, deps: AdmissionDeps): Promise<SenderVerdict> {
  let verdict = senderVerdict(fromId, deps.known(), deps.ownDeviceIds());
  if (!verdict.ok && verdict.reason === "unknown" && fromId) {
    await deps.refreshKnown().catch(() => undefined);
    verdict = senderVerdict(fromId, deps.known(), deps.ownDeviceIds());
  }
  return verdict;
}

// Whether a control message comes from the account: the service's own message (no
// sender) or one of the account's devices (its phones and panels, this panel included).
// A sender the known devices lack refreshes them once first.
export async function fromAccount(fromId: string | null | undefined, deps: AdmissionDeps): Promise<boolean> {
  if (!fromId || deps.ownDeviceIds().has(fromId)) return true;
  if (!deps.known().has(fromId)) await deps.refreshKnown().catch(() => undefined);
  return deps.known().has(fromId);
}

export async function admitMessage(message: ServiceMessage, receivedOn: string, deps: AdmissionDeps): Promise<InboxMessage | null> {
  const kind = controlKindOf(message);
  if (kind) {
    if (!isServiceMarked(message)) {
      deps.log.warn("Dropping control message without the service's mark", { id: message.id, kind });
      return null;
    }
    const fromOwnDevice = await fromAccount(message.from_device_id, deps);
    if (!fromOwnDevice) deps.log.warn("Control message from a device outside the account", { id: message.id, kind, from: message.from_device_id });
    return { ...message, receivedOnDeviceId: receivedOn, decryptedContent: message.content, decryptionFailed: false, fromOwnDevice };
  }
  const verdict = await checkSender(message.from_device_id, deps);
  if (!verdict.ok) {
    deps.log.warn("Dropping message from a device that is not one of the account's phones", { id: message.id, from: message.from_device_id, reason: verdict.reason });
    return null;
  }
  const opened = decryptIncoming(message, verdict.device, deps.keyPair());
  if (opened.failed) deps.log.warn("Failed to decrypt message", { id: message.id, content: message.content.slice(0, 100) });
  return { ...message, receivedOnDeviceId: receivedOn, decryptedContent: opened.text, decryptionFailed: opened.failed };
}
