// The forward of text messages to the gateway: the active tasks of streamed messages, the
// shared steps of both forwards, the two ends of a background task and the sweep of idle
// ones. The streamed path itself is in streamingForward.ts, the plain one in plainForward.ts.
import type { ServerDevice } from "../../deviceRegistration/types";
import { sealFor, type InboxMessage } from "../inbound";
import { replaceMediaMarkers } from "../media/mediaMarkers";
import type { FileKeys } from "../media/types";
import { errorText } from "../../../lib/errors/errorText";
import { BACKGROUND_ERROR_PREFIX, EMPTY_RESULT_TEXT, friendlyGatewayError, inactivityText, MEDIA_FAILURE_MARKER } from "./texts";
import { BACKGROUND_IDLE_LIMIT_MS, SWEEP_INTERVAL_MS, type ActiveTask, type ForwardDeps } from "./types";

// Task ids are unique: the UTC time to the second, "-", and the message id reduced to
// letters, digits, "-" and "_".
export function taskIdFor(messageId: string, now: number): string {
  const stamp = new Date(now).toISOString().replace(/[-:T]/g, "").slice(0, 14);
  return `${stamp}-${messageId.replace(/[^A-Za-z0-9_-]/g, "")}`;
}

export class Forwarder {
  readonly tasks = new Map<string, ActiveTask>();
  // The nonces of the files each message's media opened, by the message object the
  // dispatch handed over (never by its id: ids are the service's).
  private readonly openedFiles = new WeakMap<InboxMessage, Set<string>>();
  private sweepTimer: ReturnType<typeof setInterval> | null = null;
  // Told when a message was queued while the gateway was down.
  onQueued: () => void = () => undefined;

  constructor(readonly deps: ForwardDeps) {}

  get log() {
    return this.deps.log;
  }

  start(): void {
    this.sweepTimer ??= setInterval(() => void this.sweepIdleTasks(), SWEEP_INTERVAL_MS);
  }

  // The bridge goes away: every task is cleaned up and forgotten.
  stop(): void {
    if (this.sweepTimer) clearInterval(this.sweepTimer);
    this.sweepTimer = null;
    for (const task of this.tasks.values()) task.cleanup();
    this.tasks.clear();
  }

  registerTask(task: ActiveTask): void {
    this.tasks.set(task.msgId, task);
    this.deps.bridge.taskStarted(task.msgId, task.sessionKey);
  }

  // Drops the task (when it is still there) and moves the processed counter.
  endTask(messageId: string, options: { cleanup?: boolean } = {}): void {
    const task = this.tasks.get(messageId);
    if (task && options.cleanup) task.cleanup();
    this.tasks.delete(messageId);
    this.deps.bridge.taskEnded(messageId);
  }

  responderOf(message: InboxMessage): string | null {
    return message.receivedOnDeviceId || this.deps.bridge.primaryDeviceId();
  }

  senderOf(message: InboxMessage): ServerDevice | undefined {
    return message.from_device_id ? this.deps.bridge.knownDevice(message.from_device_id) : undefined;
  }

  // Keys for sealing reply files; null when the phone has no key. A phone with a key but no
  // usable pair here, or one the bridge does not know (it may have a key), gets no files (the
  // answer itself is withheld as well).
  fileKeysFor(sender: ServerDevice | undefined): FileKeys | null | "withhold" {
    if (!sender) return "withhold";
    const recipient = sender.encryption_public_key;
    if (!recipient) return null;
    const pair = this.deps.bridge.keyPair();
    return pair ? { recipientPublicKey: recipient, senderSecretKey: pair.secretKey } : "withhold";
  }

  async replyWithFiles(text: string, sender: ServerDevice | undefined): Promise<string> {
    const keys = this.fileKeysFor(sender);
    if (keys === "withhold") return text;
    try {
      return await this.deps.content.processReplyFiles(text, keys);
    } catch (error) {
      this.log.warn("Reply file processing failed, keeping the text", { error: errorText(error) });
      return text;
    }
  }

  // A message pushed to a phone, sealed when it has a key; nothing goes when sealing is
  // impossible. Rejects when the service refuses it.
  async pushToPhone(target: string, text: string, metadata: Record<string, unknown>, from: string): Promise<boolean> {
    const device = this.deps.bridge.knownDevice(target);
    // An unknown phone (another account signed in meanwhile) may have a key: nothing goes.
    const out = device ? sealFor(text, device, this.deps.bridge.keyPair()) : null;
    if (!out) {
      this.log.error("Failed to encrypt message for the phone, nothing sent", { target });
      return false;
    }
    await this.deps.service.sendDeviceMessage(target, out.content, "text", { ...metadata, ...out.metadata }, from);
    return true;
  }

  async storeTurn(message: InboxMessage, text: string): Promise<void> {
    const device = message.from_device_id;
    if (!device) return;
    const entry = {
      id: message.id,
      type: "user" as const,
      content: this.deps.content.shorten(text),
      created_at: message.created_at || new Date(this.deps.now()).toISOString(),
      metadata: message.metadata ?? {},
    };
    await this.deps.content.appendMessage(device, entry).catch((e) => this.log.warn("Failed to save user message to store", { error: errorText(e) }));
  }

  async storeAnswer(message: InboxMessage, suffix: string, content: string): Promise<void> {
    const device = message.from_device_id;
    if (!device) return;
    const entry = { id: `${message.id}${suffix}`, type: "assistant" as const, content, created_at: new Date(this.deps.now()).toISOString() };
    await this.deps.content.appendMessage(device, entry).catch((e) => this.log.warn("Failed to save assistant response to store", { error: errorText(e) }));
  }

  private filesOpenedFor(message: InboxMessage): Set<string> {
    let opened = this.openedFiles.get(message);
    if (!opened) this.openedFiles.set(message, (opened = new Set()));
    return opened;
  }

  // The media of a message turned into text for the agent; every marker becomes the
  // failure marker when that throws.
  async mediaText(message: InboxMessage, text: string, sender: ServerDevice | undefined): Promise<string> {
    try {
      const source = {
        messageId: message.id,
        secretKey: this.deps.bridge.keyPair()?.secretKey,
        senderPublicKey: sender?.encryption_public_key || undefined,
        opened: this.filesOpenedFor(message),
      };
      const processed = await this.deps.content.processMedia(text, source);
      this.log.info("Media processed");
      return processed;
    } catch (error) {
      this.log.warn("Media processing failed", { error: errorText(error) });
      return replaceMediaMarkers(text, MEDIA_FAILURE_MARKER);
    }
  }

  // The task folder of this turn (named by when a page first took the message, so one taken
  // up from a page gone mid-answer goes on in it) and the system prompt naming it; the plain
  // prompt when the folder cannot be made.
  async promptFor(message: InboxMessage): Promise<string> {
    try {
      const folder = await this.deps.commands.createTaskWorkspace(taskIdFor(message.id, message.firstTakenAt ?? this.deps.now()));
      if (folder) return this.deps.content.systemPrompt(folder);
    } catch {
      // the plain prompt below
    }
    this.log.warn("Failed to create task workspace, using default prompt");
    return this.deps.content.systemPrompt();
  }

  async answerDecryptionFailure(message: InboxMessage, responding: string, notice: string): Promise<void> {
    await this.deps.bridge.respond(message.id, notice, "text", message.from_device_id, responding).catch(() => undefined);
    this.deps.bridge.remove(message.id);
  }

  async handleBackgroundTaskComplete(message: InboxMessage, reply: string, sender: ServerDevice | undefined, task: ActiveTask): Promise<void> {
    this.log.info("Background task completed", { id: message.id });
    try {
      const processed = await this.replyWithFiles(reply, sender);
      const sent = await this.pushToPhone(task.fromDeviceId, processed, { background_result: true }, task.respondingDeviceId);
      if (sent) this.log.info("Background result sent to App successfully");
      this.deps.pointsChanged();
      await this.storeAnswer(message, "-bg-result", processed);
    } catch (error) {
      await this.handleBackgroundTaskError(message, errorText(error));
    } finally {
      this.finishTask(message.id);
    }
  }

  async handleBackgroundTaskError(message: InboxMessage, error: string): Promise<void> {
    const task = this.tasks.get(message.id);
    if (!task) return;
    const text = friendlyGatewayError(error, BACKGROUND_ERROR_PREFIX);
    try {
      await this.pushToPhone(task.fromDeviceId, text, { background_error: true }, task.respondingDeviceId);
    } catch (e) {
      this.log.error("Failed to send background error notification", { error: errorText(e) });
    }
    this.finishTask(message.id);
  }

  // The push after a failed background completion: the text itself, or the empty-result text.
  async pushFallbackResult(reply: string, task: ActiveTask): Promise<void> {
    await this.pushToPhone(task.fromDeviceId, reply || EMPTY_RESULT_TEXT, { background_result: true, fallback: true }, task.respondingDeviceId).catch((e) =>
      this.log.error("Failed to push background result", { error: errorText(e) }),
    );
  }

  private finishTask(messageId: string): void {
    if (!this.tasks.has(messageId)) return;
    this.endTask(messageId, { cleanup: true });
    void this.deps.commands.clearActiveMsgMeta().catch(() => undefined);
  }

  // Background tasks with no stream activity for more than 330 s are ended.
  async sweepIdleTasks(): Promise<void> {
    const now = this.deps.now();
    for (const task of [...this.tasks.values()]) {
      const idle = now - task.lastActivityAt;
      if (task.status !== "background" || idle <= BACKGROUND_IDLE_LIMIT_MS || this.tasks.get(task.msgId) !== task) continue;
      this.log.warn("Background task inactive, cleaning up", { id: task.msgId, idleMs: idle });
      const text = inactivityText(Math.round(idle / 1000));
      await this.pushToPhone(task.fromDeviceId, text, { background_error: true, inactivity_timeout: true }, task.respondingDeviceId).catch((e) =>
        this.log.error("Failed to send inactivity notice", { error: errorText(e) }),
      );
      this.endTask(task.msgId, { cleanup: true });
    }
  }
}
