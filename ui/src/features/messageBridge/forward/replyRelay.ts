// One streamed reply on its way to the phone: the chunk and ping events of its message,
// the wait for its first content, the background switch, and its end.
import type { ServerDevice } from "../../deviceRegistration/types";
import type { InboxMessage } from "../inbound";
import { countedStream } from "../../gateway/activeStreams";
import type { ChunkBuffer } from "./chunkBuffer";
import type { Forwarder } from "./forwarder";
import { errorText } from "../../../lib/errors/errorText";
import { ALLOWANCE_TEXT, BACKGROUND_ACK_TEXT, EMPTY_REPLY_TEXT, friendlyGatewayError, isAllowanceFailure, isConnectionRefusal, NO_RESPONSE_ERROR } from "./texts";
import { CHUNK_EVENT, FINAL_EVENT_GRACE_MS, FIRST_CONTENT_WAIT_MS, PING_EVENT, TOOL_WAIT_MS, type ActiveTask, type SendResult, type StreamEvent } from "./types";

// The wait for the first content: ended by content, by the end of the reply (final event,
// stream error or the call settling), or by its timer.
class FirstContentWait {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private end!: () => void;
  readonly ended = new Promise<void>((resolve) => (this.end = resolve));
  private open = true;

  constructor(firstContentMs: number) {
    this.arm(firstContentMs);
  }

  arm(ms: number): void {
    if (!this.open) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.finish(), ms);
  }

  finish(): void {
    if (this.timer) clearTimeout(this.timer);
    this.open = false;
    this.end();
  }
}

type Settled = { ok: true; r: SendResult } | { ok: false; e: unknown };

// A call that ended without success for a reason other than an absent gateway (which is
// answered at once with the offline text).
const failedAtGateway = (s: Settled): boolean => s.ok && !s.r.success && !isConnectionRefusal(s.r.error ?? "");

export class ReplyRelay {
  private content = false;
  private reply = "";
  private doneHandled = false;
  // The stream's error when it came before any content.
  private earlyError: string | null = null;
  // The acknowledgement's answer, awaited before a background error is pushed after it.
  private acknowledged: Promise<void> = Promise.resolve();
  private errorPushed: Promise<void> | null = null;
  private callSettled = false;
  private readonly wait: FirstContentWait;
  private readonly unlisten: Array<() => void> = [];

  constructor(
    private readonly f: Forwarder,
    private readonly message: InboxMessage,
    private readonly task: ActiveTask,
    private readonly buffer: ChunkBuffer,
    private readonly sender: ServerDevice | undefined,
  ) {
    this.wait = new FirstContentWait(f.deps.waits?.firstContentMs ?? FIRST_CONTENT_WAIT_MS);
    const flushAndDispose = task.cleanup;
    task.cleanup = () => {
      this.removeListeners();
      flushAndDispose();
    };
  }

  // From the listeners to the end of the wait; throws only on unexpected failures.
  async run(prompt: string, text: string, smartText: string | null): Promise<void> {
    const { bridge, commands } = this.f.deps;
    const { message, task } = this;
    this.unlisten.push(await commands.listen(CHUNK_EVENT, (e) => this.onChunk(e)), await commands.listen(PING_EVENT, (e) => this.onPing(e)));
    const endpoint = bridge.gatewayEndpointFor(task.respondingDeviceId);
    this.f.log.info("[Gateway] Starting stream request", { id: message.id, port: endpoint.port });
    const messages = JSON.stringify([
      { role: "system", content: prompt },
      { role: "user", content: text },
    ]);
    const call = countedStream(() =>
      commands.sendToGatewayStream({ port: endpoint.port, messages, messageId: message.streamTag ?? message.id, gatewayToken: endpoint.token ?? null, sessionKey: task.sessionKey }),
    );
    const settled: Promise<Settled> = call.then(
      (r) => ({ ok: true as const, r }),
      (e: unknown) => ({ ok: false as const, e }),
    );
    // The end of the call also ends the wait: a reply that ended is answered at once.
    void settled.then(() => {
      this.callSettled = true;
      this.wait.finish();
    });
    await this.wait.ended;
    // No content by the end of the wait: the timer fired, or the reply failed first (a
    // stream error, or the call failing at the gateway). Either way the phone gets the
    // acknowledgement, then the result or the error as a background push.
    const early = this.callSettled ? await settled : null;
    if (!this.content && !this.doneHandled && (early === null || this.earlyError !== null || failedAtGateway(early))) {
      this.goBackground(smartText, early === null && this.earlyError === null ? "no chunk in 30s" : "the reply failed before any content");
      if (this.earlyError !== null) void this.backgroundError(this.earlyError);
      void settled.then((s) => this.afterBackgroundCall(s));
      return;
    }
    await this.afterForegroundCall(await settled);
  }

  private async afterForegroundCall(s: Settled): Promise<void> {
    if (!s.ok) throw s.e;
    const { message, task } = this;
    if (!s.r.success && !this.content && !this.doneHandled && this.f.tasks.get(message.id) === task) {
      this.f.endTask(message.id, { cleanup: true });
      const text = friendlyGatewayError(s.r.error || NO_RESPONSE_ERROR);
      await this.f.deps.bridge.respond(message.id, text, "text", message.from_device_id, task.respondingDeviceId).catch(() => undefined);
      return;
    }
    // A call that succeeded before its final event reached us: the event gets a moment.
    if (s.r.success && !this.doneHandled) setTimeout(() => this.onDone(), FINAL_EVENT_GRACE_MS);
  }

  private afterBackgroundCall(s: Settled): Promise<void> | void {
    if (!s.ok) return this.backgroundError(errorText(s.e));
    if (!s.r.success && !this.content) return this.backgroundError(s.r.error || NO_RESPONSE_ERROR);
    if (!this.doneHandled) setTimeout(() => this.onDone(), FINAL_EVENT_GRACE_MS);
  }

  // The error of a background task, pushed after the acknowledgement's answer; only the
  // first (the error event and the call's answer may both carry it).
  private backgroundError(error: string): Promise<void> {
    this.errorPushed ??= this.acknowledged.then(() => this.f.handleBackgroundTaskError(this.message, error));
    return this.errorPushed;
  }

  private goBackground(smartText: string | null, why: string): void {
    const { message, task } = this;
    task.status = "background";
    this.f.log.info(`Switching to background mode (${why})`, { id: message.id });
    const ack = smartText || BACKGROUND_ACK_TEXT;
    this.buffer.put(ack, true);
    this.acknowledged = this.f.deps.bridge
      .respond(message.id, ack, "text", message.from_device_id, task.respondingDeviceId)
      .then(
        () => undefined,
        (e) => this.f.log.warn("Failed to answer the acknowledgement", { error: errorText(e) }),
      );
    void this.acknowledged.then(() => this.f.storeAnswer(message, "-ack", ack));
  }

  private removeListeners(): void {
    this.unlisten.splice(0).forEach((u) => u());
  }

  private onChunk(event: StreamEvent): void {
    const { message, task } = this;
    if (event.message_id !== (message.streamTag ?? message.id)) return;
    task.lastActivityAt = this.f.deps.now();
    if (event.error) {
      if (!this.content) {
        this.f.log.warn("Stream chunk error", { id: message.id, error: event.error });
        if (task.status === "background") void this.backgroundError(event.error);
        else this.earlyError ??= event.error;
        this.wait.finish();
        return;
      }
      this.f.log.warn("Stream error after content received, treating as done", { id: message.id });
    }
    if (event.chunk) {
      this.content = true;
      this.wait.finish();
      this.reply += event.chunk;
      if (task.status !== "background") this.buffer.put(event.chunk, false);
    }
    if (event.done) this.onDone();
  }

  private onPing(event: StreamEvent): void {
    if (event.message_id !== (this.message.streamTag ?? this.message.id)) return;
    this.task.lastActivityAt = this.f.deps.now();
    if (event.chunk?.startsWith("tool:") && !this.content && this.task.status !== "background") this.wait.arm(TOOL_WAIT_MS);
  }

  private onDone(): void {
    if (this.doneHandled) return;
    this.doneHandled = true;
    this.wait.finish();
    this.f.log.info("Streaming complete", { id: this.message.id });
    if (this.task.status === "background") {
      this.removeListeners();
      void this.f.handleBackgroundTaskComplete(this.message, this.reply, this.sender, this.task).catch(() => this.f.pushFallbackResult(this.reply, this.task));
      return;
    }
    void this.finishForeground().catch((e) => this.f.log.error("Failed to deliver the reply", { error: errorText(e) }));
  }

  private async finishForeground(): Promise<void> {
    const { f, message, task } = this;
    const processed = await f.replyWithFiles(this.reply, this.sender);
    this.buffer.put("", true);
    const answer = processed.trim() === "" ? EMPTY_REPLY_TEXT : processed;
    await this.deliverAnswer(answer);
    f.deps.pointsChanged();
    await f.storeAnswer(message, "-response", answer);
    f.endTask(message.id);
    void f.deps.commands.clearActiveMsgMeta().catch(() => undefined);
    task.cleanup();
  }

  // An answer refused for want of allowance gets the allowance text instead, pushed when
  // even that is refused.
  private async deliverAnswer(answer: string): Promise<void> {
    const { f, message, task } = this;
    const { bridge } = f.deps;
    try {
      await bridge.respond(message.id, answer, "text", message.from_device_id, task.respondingDeviceId);
      f.log.info("Response sent back to mobile", { id: message.id });
    } catch (error) {
      if (!isAllowanceFailure(errorText(error))) return;
      try {
        await bridge.respond(message.id, ALLOWANCE_TEXT, "text", message.from_device_id, task.respondingDeviceId);
      } catch {
        await f.pushToPhone(task.fromDeviceId, ALLOWANCE_TEXT, {}, task.respondingDeviceId).catch(() => undefined);
      }
    }
  }
}
