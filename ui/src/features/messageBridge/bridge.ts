// The message bridge's inbox: socket frames and polls admitted into it, sync requests
// answered, known devices and the gateway's routing targets kept current, the dispatch
// pass run on every change, and `respond`.
import { currentRegistrations } from "../deviceRegistration/registrations";
import type { ServerDevice } from "../deviceRegistration/types";
import type { Logger } from "../../lib/logger/logger";
import { admitMessage, checkSender, type AdmissionDeps } from "./admission";
import { BridgeMemory, MESSAGE_ID_MAX_LENGTH, volatileMemoryStore } from "./bridgeMemory";
import { dispatchPass, type DispatchHandlers } from "./dispatch";
import type { Frame } from "./frames";
import { isSealed, sealFor, type InboxMessage, type KeyPair, type ServiceMessage } from "./inbound";
import { setSealedMessageWaits } from "./keyWait";
import { newPageId, soleClaims, takesIt, type MessageClaims } from "./messageClaims";
import { addProcessed, PROCESSED_MAX } from "./processedIds";
import { answerSyncRequest, type SyncRequest } from "./syncAnswer";

export interface BridgeService {
  getMyDevices: () => Promise<unknown>;
  getPendingMessages: (deviceId: string) => Promise<unknown>;
  respondToMessage: (deviceId: string, messageId: string, content: unknown, type: string, metadata?: unknown) => Promise<unknown>;
}

export interface BridgeDeps {
  service: BridgeService;
  keyPair: () => KeyPair | null;
  deviceIds: () => string[];
  primaryDeviceId: () => string | null;
  panelDeviceId: () => string | null;
  sessionKeyOf: (message: InboxMessage) => string;
  readConversation: (deviceId: string, limit: number, beforeId?: string) => Promise<Array<{ id: string; type: "user" | "assistant"; content: string; created_at: string }>>;
  sendFrame: (type: string, fields: Omit<Frame, "type" | "ts">) => boolean;
  updateTargets: (targets: string, senderDeviceId: string) => Promise<unknown>;
  handlers: DispatchHandlers;
  log: Logger;
  // False while the page holds no service token: the known devices are not asked for, since
  // an unauthorised request would announce an expired sign-in.
  signedIn?: () => boolean;
  // The processed ids and opened nonces; one that forgets with the page when absent.
  memory?: BridgeMemory;
  // The generation of the account signed in (accountSession.ts): what was asked or received
  // under an earlier one is dropped. One account throughout when absent.
  accountGeneration?: () => number;
  // The panel's record of which page takes each message (messageClaims.ts); this page takes
  // every message when absent.
  claims?: MessageClaims;
}

// A message another page holds, asked for again at each renewal (`askAgain`): taken up here
// should that page go away before it is through.
interface HeldElsewhere {
  message: ServiceMessage;
  receivedOn: string;
  received: number;
}

const messagesOf = (answer: unknown): ServiceMessage[] => {
  const list = Array.isArray(answer) ? answer : (answer as { messages?: unknown } | null)?.messages;
  return Array.isArray(list) ? (list as ServiceMessage[]).filter((m) => m && typeof m.id === "string") : [];
};

export class MessageBridge {
  inbox: InboxMessage[] = [];
  readonly memory: BridgeMemory;
  readonly activeSessionKeys = new Map<string, string>();
  known = new Map<string, ServerDevice>();
  // Messages the gate dropped: not looked at again (nor the known devices asked for again
  // on their account) until the known devices change.
  private readonly dropped = new Set<string>();
  private knownShape = "";
  private lastTargets = "";
  private readonly admission: AdmissionDeps;
  readonly claims: MessageClaims;
  // Ids being claimed and let in by this page now: a copy arriving meanwhile (the socket and a
  // poll together) waits for that one's outcome rather than race it.
  private readonly taking = new Set<string>();
  // Ids taken over from a page that went away: their content opens once more under the same id.
  private readonly retaking = new Set<string>();
  private readonly heldElsewhere = new Map<string, HeldElsewhere>();

  constructor(private readonly deps: BridgeDeps) {
    this.memory = deps.memory ?? new BridgeMemory(volatileMemoryStore(), Date.now, deps.log);
    this.claims = deps.claims ?? soleClaims;
    this.admission = {
      known: () => this.known,
      refreshKnown: () => this.fetchKnownDevices(),
      ownDeviceIds: () => new Set([...deps.deviceIds(), ...currentRegistrations().map((r) => r.deviceId)]),
      keyPair: deps.keyPair,
      admitNonce: (nonce, id) => this.memory.admitNonce(nonce, id, this.retaking.has(id)),
      log: deps.log,
    };
  }

  // The dispatched ids, kept across reloads.
  get processed() {
    return this.memory.processed;
  }

  private generation(): number {
    return this.deps.accountGeneration?.() ?? 0;
  }

  // Another account signed in, or none: what the bridge holds of the earlier one goes (its
  // known devices, the targets last sent, the dropped ids, the inbox). Messages still waiting
  // stay pending on the service and are let in again, nonce and all, when their account
  // polls them.
  accountChanged(): void {
    this.known = new Map();
    this.knownShape = "";
    this.lastTargets = "";
    this.dropped.clear();
    this.heldElsewhere.clear();
    for (const m of this.inbox) {
      if (this.processed.has(m.id)) continue;
      if (m.nonce) this.memory.releaseNonce(m.nonce);
      this.claims.release(m.id);
    }
    this.inbox = [];
  }

  async fetchKnownDevices(): Promise<void> {
    if (this.deps.signedIn?.() === false) return;
    const asked = this.generation();
    try {
      const answer = (await this.deps.service.getMyDevices()) as { devices?: ServerDevice[] } | ServerDevice[];
      if (this.generation() !== asked) return;
      const list = Array.isArray(answer) ? answer : (answer?.devices ?? []);
      this.known = new Map(list.filter((d) => typeof d?.id === "string").map((d) => [d.id, d]));
      const shape = [...this.known.values()].map((d) => `${d.id}:${d.device_type}`).sort().join(",");
      if (shape !== this.knownShape) this.dropped.clear();
      this.knownShape = shape;
      await this.sendTargets();
    } catch (error) {
      this.deps.log.warn("Failed to fetch known devices", { error: String(error) });
    }
  }

  // The account's non-panel devices for the gateway's routing; sent when the list changed.
  private async sendTargets(): Promise<void> {
    const sender = this.deps.panelDeviceId();
    if (this.known.size === 0 || !sender) return;
    const targets = [...this.known.values()]
      .filter((d) => d.device_type !== "desktop")
      .map((d) => ({ deviceId: d.id, publicKey: d.encryption_public_key || "" }));
    const text = JSON.stringify(targets);
    if (text === this.lastTargets) return;
    this.lastTargets = text;
    await this.deps.updateTargets(text, sender).catch((e) => this.deps.log.debug("update_kestrun_targets failed", { error: String(e) }));
  }

  // `received`: the account generation the message came under (now when not given).
  async add(message: ServiceMessage, receivedOn: string, received = this.generation()): Promise<void> {
    if (this.generation() !== received) return;
    // Not stored anywhere, so it cannot push the remembered ids out.
    if (message.id.length > MESSAGE_ID_MAX_LENGTH) {
      this.deps.log.warn("Ignoring a message whose id is too long", { length: message.id.length, limit: MESSAGE_ID_MAX_LENGTH });
      return;
    }
    if (this.inbox.some((m) => m.id === message.id) || this.dropped.has(message.id) || this.taking.has(message.id)) return;
    if (message.from_device_id && isSealed(message) && !this.deps.keyPair()) return this.leavePending(message.id);
    this.taking.add(message.id);
    try {
      if (!(await this.claim(message, receivedOn, received))) return;
      await this.admit(message, receivedOn, received);
    } finally {
      this.taking.delete(message.id);
      this.retaking.delete(message.id);
    }
  }

  // Asks the panel's record whether this page takes the message; answers whether it does. A
  // message another page holds is asked for again at each renewal; one this page's memory
  // holds as dispatched is taken again only from a page that went away before it was through.
  private async claim(message: ServiceMessage, receivedOn: string, received: number): Promise<boolean> {
    const seen = this.processed.has(message.id);
    const word = await this.claims.claim(message.id);
    if (this.generation() !== received) {
      if (takesIt(word) && !seen) this.claims.release(message.id);
      return false;
    }
    if (word === "held") {
      this.heldElsewhere.set(message.id, { message, receivedOn, received });
      if (this.heldElsewhere.size > PROCESSED_MAX) this.heldElsewhere.delete(this.heldElsewhere.keys().next().value!);
      return false;
    }
    this.heldElsewhere.delete(message.id);
    if (word === "done") return false;
    if (word === "retaken") {
      this.deps.log.info("Taking up a message another page left unanswered", { id: message.id });
      this.retaking.add(message.id);
      if (this.processed.has(message.id)) this.processed.delete(message.id);
      return true;
    }
    if (!seen) return true;
    // Dispatched here before (the panel started afresh since), or being worked on here.
    if (word === "granted") this.claims.finish(message.id);
    return false;
  }

  private async admit(message: ServiceMessage, receivedOn: string, received: number): Promise<void> {
    const admitted = await admitMessage(message, receivedOn, this.admission);
    if (this.generation() !== received) {
      if (admitted?.nonce) this.memory.releaseNonce(admitted.nonce);
      this.claims.release(message.id);
      return;
    }
    if (!admitted) {
      this.claims.release(message.id);
      return addProcessed(this.dropped, message.id);
    }
    const firstTakenAt = this.claims.firstTakenAt(message.id);
    const taken: InboxMessage = { ...admitted, ...(firstTakenAt === undefined ? {} : { firstTakenAt }) };
    if (this.retaking.has(message.id)) taken.streamTag = `${message.id}#${newPageId().slice(0, 8)}`;
    this.inbox = [...this.inbox, taken];
    this.dispatch();
  }

  // Renews what this page holds. A message it lost before dispatching it leaves its inbox: the
  // page that holds it now answers it.
  async renewClaims(): Promise<void> {
    const lost = new Set(await this.claims.renew());
    for (const m of this.inbox.filter((m) => lost.has(m.id) && !this.processed.has(m.id))) {
      if (m.nonce) this.memory.releaseNonce(m.nonce);
      this.inbox = this.inbox.filter((other) => other.id !== m.id);
    }
  }

  // A message another page let go unanswered (reloaded or closed mid-answer): asked for again
  // at once if this page was told another held it.
  async takeUpReleased(messageId: string): Promise<void> {
    const held = this.heldElsewhere.get(messageId);
    if (held) await this.add(held.message, held.receivedOn, held.received);
  }

  // Asks again for the messages other pages hold: taken here should their page have gone.
  async askAgain(): Promise<void> {
    await Promise.all([...this.heldElsewhere.values()].map(({ message, receivedOn, received }) => this.add(message, receivedOn, received)));
  }

  // A phone's sealed message while this page holds no wallet key (one whose key must be
  // unlocked by hand, the credential store out of reach): taken now, it could be neither
  // opened nor answered, and would count as dispatched. It stays pending at the service,
  // untouched, and the first poll after the key is back takes it. Said once per message.
  private readonly leftPending = new Set<string>();
  private leavePending(id: string): void {
    if (this.leftPending.has(id)) return;
    addProcessed(this.leftPending, id);
    this.deps.log.info("Leaving a sealed message pending until the wallet key is unlocked", { id });
    setSealedMessageWaits(true);
  }

  async handleFrame(f: Frame): Promise<void> {
    if (f.type === "new_message") return this.handleSocketMessage(f);
    if (f.type === "sync_request") return this.handleSyncRequest(f);
    if (f.type === "ack" || f.type === "pong") return void this.deps.log.debug(`[WS] ${f.type}`, f.payload);
    this.deps.log.warn("[WS] Unknown message type", { type: f.type });
  }

  private async handleSocketMessage(f: Frame): Promise<void> {
    const message = (f.payload?.message ?? null) as ServiceMessage | null;
    const device = f.device_id;
    if (!message || typeof message.id !== "string" || !device) return;
    const received = this.generation();
    if (message.metadata?.content_truncated === true) {
      try {
        const full = messagesOf(await this.deps.service.getPendingMessages(device)).find((m) => m.id === message.id);
        if (full) return this.add(full, device, received);
        this.deps.log.warn("[WS] Full message NOT found via HTTP, falling through to process original");
      } catch (error) {
        this.deps.log.warn("[WS] Failed to fetch the full message", { error: String(error) });
      }
    }
    return this.add(message, device, received);
  }

  private async handleSyncRequest(f: Frame): Promise<void> {
    const request = (f.payload ?? {}) as unknown as SyncRequest;
    const received = this.generation();
    let answer;
    try {
      const verdict = await checkSender(request.from_device_id, this.admission);
      if (!verdict.ok) this.deps.log.warn("Refusing sync request", { from: request.from_device_id, reason: verdict.reason });
      answer = await answerSyncRequest(request, verdict, this.deps.readConversation, this.deps.keyPair());
    } catch {
      answer = { request_id: request.request_id, messages: [], has_more: false, error: "Sync failed" };
    }
    // Asked of an account no longer signed in: its socket is gone, and nothing is answered.
    if (this.generation() !== received) return;
    this.deps.sendFrame("sync_response", { device_id: f.device_id, payload: answer as unknown as Record<string, unknown> });
  }

  // One poll of the devices served; it ends where the account signed in changed.
  async poll(isMounted: () => boolean): Promise<void> {
    const asked = this.generation();
    if (this.deps.keyPair()) setSealedMessageWaits(false);
    for (const device of this.deps.deviceIds()) {
      if (this.generation() !== asked) return;
      const answer = await this.deps.service.getPendingMessages(device);
      if (!isMounted() || this.generation() !== asked) return;
      for (const m of messagesOf(answer)) await this.add(m, device, asked);
    }
  }

  // The message leaves the inbox: this page is through with it.
  remove(id: string): void {
    this.inbox = this.inbox.filter((m) => m.id !== id);
    this.claims.finish(id);
  }

  // Puts a message back as not yet dispatched, in place of the inbox entry of its id: a
  // role set-up's chat copy waits here for the forward like any text message.
  requeue(message: InboxMessage): void {
    this.inbox = this.inbox.map((m) => (m.id === message.id ? message : m));
    this.processed.delete(message.id);
    this.dispatch();
  }

  dispatch(): void {
    if (this.inbox.length === 0) return;
    dispatchPass(
      { inbox: this.inbox, activeSessionKeys: this.activeSessionKeys, processed: this.processed },
      {
        sessionKeyOf: this.deps.sessionKeyOf,
        remove: (id) => this.remove(id),
        // A handler that ended with its message still counted as dispatched is through with it.
        settled: (id) => void (this.processed.has(id) && this.claims.finish(id)),
        handlers: this.deps.handlers,
        log: this.deps.log,
      },
    );
  }

  // Answers one inbound message. Nothing goes in plain text to a device that has a key:
  // when sealing is impossible nothing is sent.
  async respond(messageId: string, content: string, type = "text", targetDeviceId?: string, respondingDeviceId?: string): Promise<unknown> {
    const from = respondingDeviceId ?? this.deps.primaryDeviceId();
    if (!from) return null;
    const target = targetDeviceId ? this.known.get(targetDeviceId) : undefined;
    // An unknown target may have a key: it gets nothing rather than plain text.
    const out = targetDeviceId && !target ? null : sealFor(content, target, this.deps.keyPair());
    if (!out) {
      this.deps.log.error("Failed to encrypt response, nothing sent", { messageId });
      return null;
    }
    try {
      const result = await this.deps.service.respondToMessage(from, messageId, out.content, type, out.metadata);
      this.remove(messageId);
      return result;
    } catch (error) {
      this.deps.log.error("Failed to respond to message", { messageId, error: String(error) });
      throw error;
    }
  }
}
