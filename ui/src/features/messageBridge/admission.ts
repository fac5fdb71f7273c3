// The gate of the inbox. Sealed content above the size limit is refused before anything
// parses it. Messages, control messages and sync requests need a sender that is one of
// the account's phones (an unknown sender refreshes the known devices once first); control
// messages also need the service's mark, and only employee notifications and cron requests
// may come from the service itself (no sender). What comes from a phone is opened with its
// key before any handler sees it; sealed content whose nonce was let in or used before is a
// replay (whatever the message ids), and sealed content this panel sealed itself (its answers, sync answers, stream
// chunks and files open with the same shared key) is a reflection. What fails is dropped
// with a log line: never answered, forwarded or stored.
import type { ServerDevice } from "../deviceRegistration/types";
import type { Logger } from "../../lib/logger/logger";
import {
  controlKindOf,
  decryptIncoming,
  isOversized,
  isSealed,
  isServiceMarked,
  SEALED_CONTENT_LIMIT,
  senderVerdict,
  type InboxMessage,
  type KeyPair,
  type SenderVerdict,
  type ServiceMessage,
} from "./inbound";

export interface AdmissionDeps {
  known: () => ReadonlyMap<string, ServerDevice>;
  refreshKnown: () => Promise<void>;
  ownDeviceIds: () => ReadonlySet<string>;
  keyPair: () => KeyPair | null;
  // Lets the nonce of opened sealed content in (`BridgeMemory.admitNonce`); answers the id
  // of the message it came under before (a replay, whatever the ids), else null.
  admitNonce: (nonce: string, messageId: string) => string | null;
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

export async function admitMessage(message: ServiceMessage, receivedOn: string, deps: AdmissionDeps): Promise<InboxMessage | null> {
  const { log } = deps;
  if (isOversized(message)) {
    log.warn("Refusing sealed content above the size limit", { id: message.id, length: message.content.length, limit: SEALED_CONTENT_LIMIT });
    return null;
  }
  const kind = controlKindOf(message);
  if (kind && !isServiceMarked(message)) {
    log.warn("Dropping control message without the service's mark", { id: message.id, kind });
    return null;
  }
  if (kind && !message.from_device_id) {
    // The service's own notices carry no sender and so nothing to open. A role set-up goes on
    // to the agent as chat, which only one of the account's phones may send.
    if (kind === "role_setup") {
      log.warn("Dropping role set-up without a sending phone", { id: message.id });
      return null;
    }
    const failed = isSealed(message);
    return { ...message, receivedOnDeviceId: receivedOn, decryptedContent: message.content, decryptionFailed: failed, fromOwnDevice: !failed };
  }
  const verdict = await checkSender(message.from_device_id, deps);
  if (!verdict.ok) {
    const what = kind ? "control message" : "message";
    log.warn(`Dropping ${what} from a device that is not one of the account's phones`, { id: message.id, kind, from: message.from_device_id, reason: verdict.reason });
    return null;
  }
  const opened = decryptIncoming(message, verdict.device, deps.keyPair());
  if (opened.failed) log.warn("Failed to decrypt message", { id: message.id, content: message.content.slice(0, 100) });
  if (opened.sealedHere) {
    log.warn("Refusing a reflected message: this panel sealed it", { id: message.id, from: message.from_device_id });
    return null;
  }
  const earlier = opened.nonce ? deps.admitNonce(opened.nonce, message.id) : null;
  if (earlier !== null) {
    log.warn("Refusing a replayed message: its sealed content was opened before", { id: message.id, earlier, from: message.from_device_id });
    return null;
  }
  const admitted: InboxMessage = {
    ...message,
    receivedOnDeviceId: receivedOn,
    decryptedContent: opened.text,
    decryptionFailed: opened.failed,
    ...(opened.nonce ? { nonce: opened.nonce } : {}),
  };
  // A control message whose content did not open is not shown to come from the phone: its
  // handler leaves the set-up alone (the forward answers the decryption notice).
  return kind ? { ...admitted, fromOwnDevice: !opened.failed } : admitted;
}
