// The streamed forward of one text message: acknowledged at once, relayed to the phone in
// chunks (sealed when the phone has a key), and switched to background mode when no
// content comes within 30 s (60 s after each tool ping).
import type { ServerDevice } from "../../deviceRegistration/types";
import type { InboxMessage } from "../inbound";
import { countedStream } from "./activeStreams";
import { ChunkBuffer, type StreamSealing } from "./chunkBuffer";
import type { Forwarder } from "./forwarder";
import { createStreamEncryptor } from "./streamSealing";
import { ALLOWANCE_TEXT, BACKGROUND_ACK_TEXT, DECRYPTION_NOTICE_TEXT, EMPTY_REPLY_TEXT, errorText, friendlyGatewayError, isAllowanceFailure, NO_RESPONSE_ERROR, QUEUE_NOTICE_TEXT, templateAck } from "./texts";
import { CHUNK_EVENT, FINAL_EVENT_GRACE_MS, FIRST_CONTENT_WAIT_MS, PING_EVENT, TOOL_WAIT_MS, type ActiveTask, type SendResult, type StreamEvent } from "./types";

// Sealed when the phone has a key and the panel its pair; blocked when the phone has a key
// that cannot be used.
function sealingFor(f: Forwarder, sender: ServerDevice | undefined, messageId: string): StreamSealing {
  const recipient = sender?.encryption_public_key;
  if (!recipient) return { mode: "plain" };
  const pair = f.deps.bridge.keyPair();
  if (!pair) return { mode: "blocked" };
  try {
    const encryptor = createStreamEncryptor(recipient, pair.secretKey, messageId);
    f.log.info("Stream encryption enabled", { id: messageId });
    return { mode: "sealed", encryptor };
  } catch (error) {
    f.log.error("Stream encryption impossible, nothing will be streamed", { error: errorText(error) });
    return { mode: "blocked" };
  }
}

// The wait for the first content: ended by content, by the end of the reply (final event,
// stream error or the call settling), or by its timer.
class FirstContentWait {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private end!: () => void;
  readonly ended = new Promise<void>((resolve) => (this.end = resolve));
  private open = true;

  constructor() {
    this.arm(FIRST_CONTENT_WAIT_MS);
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

export async function forwardToGatewayStreaming(f: Forwarder, message: InboxMessage): Promise<void> {
  const { bridge, commands, content, service } = f.deps;
  const responding = f.responderOf(message);
  if (!responding) return;
  if (message.decryptionFailed) return f.answerDecryptionFailure(message, responding, DECRYPTION_NOTICE_TEXT);
  if (bridge.gatewayKnownDown()) {
    if (f.deps.queue.enqueue(message)) {
      f.log.info("Gateway not running, message queued", { id: message.id });
      await bridge.respond(message.id, QUEUE_NOTICE_TEXT, "text", message.from_device_id, responding).catch(() => undefined);
      bridge.remove(message.id);
      f.onQueued();
      return;
    }
    f.log.warn("Message queue full, proceeding with normal flow");
  }

  const now = f.deps.now();
  const task: ActiveTask = {
    msgId: message.id,
    sessionKey: bridge.sessionKeyOf(message),
    startedAt: now,
    lastActivityAt: now,
    status: "streaming",
    fromDeviceId: message.from_device_id ?? "",
    respondingDeviceId: responding,
    cleanup: () => undefined,
  };
  f.registerTask(task);
  const meta = { msgId: task.msgId, fromDeviceId: task.fromDeviceId, respondingDeviceId: responding, sessionKey: task.sessionKey, startedAt: now };
  void commands.saveActiveMsgMeta(JSON.stringify(meta)).catch(() => undefined);

  const text = message.decryptedContent || message.content;
  f.log.info("Forwarding message to Drumvale gateway (streaming)", { id: message.id });
  await f.storeTurn(message, text);

  const sender = f.senderOf(message);
  const sealing = sealingFor(f, sender, message.id);
  const header = sealing.mode === "sealed" ? sealing.encryptor.header : undefined;
  const encrypted = sealing.mode === "sealed";
  if (sealing.mode !== "blocked") {
    const framed = bridge.socketConnected() && bridge.sendFrame("stream_start", { device_id: responding, message_id: message.id, payload: { encrypted, stream_header: header ?? null } });
    if (!framed) await service.markMessageStreaming(responding, message.id, encrypted, header).catch((e) => f.log.warn("Failed to mark message as streaming", { error: errorText(e) }));
  }
  const buffer = new ChunkBuffer(
    sealing,
    {
      sendBatchFrame: (chunks) => bridge.socketConnected() && bridge.sendFrame("stream_chunks_batch", { device_id: responding, message_id: message.id, payload: { chunks } }),
      pushBatch: (chunks) => service.pushStreamChunksBatch(responding, message.id, chunks),
      pushOne: (chunk, done, enc, seq) => service.pushStreamChunk(responding, message.id, chunk, done, enc, seq),
    },
    f.log,
  );
  task.cleanup = () => {
    void buffer.flush();
    buffer.dispose();
  };

  const ack = templateAck(text);
  if (ack) buffer.put(ack, false);
  const smart = content.smartAck(text).then((said) => {
    if (said) buffer.put(`${said}\n\n`, false);
    return said;
  });
  const [smartText, agentText] = await Promise.all([smart, content.hasMedia(text) ? f.mediaText(text, sender) : Promise.resolve(text)]);

  try {
    await relayReply(f, message, task, buffer, sender, agentText, smartText);
  } catch (error) {
    f.endTask(message.id, { cleanup: true });
    f.log.error("Failed to forward to gateway (streaming)", { error: errorText(error) });
    await bridge.respond(message.id, friendlyGatewayError(errorText(error)), "text", message.from_device_id, responding).catch(() => undefined);
    bridge.remove(message.id);
  }
}

// Steps from the task folder to the end of the wait; throws only on unexpected failures.
async function relayReply(f: Forwarder, message: InboxMessage, task: ActiveTask, buffer: ChunkBuffer, sender: ServerDevice | undefined, text: string, smartText: string | null): Promise<void> {
  const { bridge, commands } = f.deps;
  const prompt = await f.promptFor(message);
  const state = { content: false, reply: "", doneHandled: false, failedEarly: false, callSettled: false };
  const wait = new FirstContentWait();
  const unlisten: Array<() => void> = [];
  const removeListeners = () => unlisten.splice(0).forEach((u) => u());
  const flushAndDispose = task.cleanup;
  task.cleanup = () => {
    removeListeners();
    flushAndDispose();
  };

  const finishForeground = async () => {
    const processed = (await f.replyWithFiles(state.reply, sender)) || "";
    buffer.put("", true);
    const answer = processed.trim() === "" ? EMPTY_REPLY_TEXT : processed;
    await deliverAnswer(f, message, task, answer);
    f.deps.pointsChanged();
    await f.storeAnswer(message, "-response", answer);
    f.endTask(message.id);
    void commands.clearActiveMsgMeta().catch(() => undefined);
    task.cleanup();
  };

  const onDone = () => {
    if (state.doneHandled) return;
    state.doneHandled = true;
    wait.finish();
    f.log.info("Streaming complete", { id: message.id });
    if (task.status === "background") {
      removeListeners();
      void f.handleBackgroundTaskComplete(message, state.reply, sender, task).catch(() => f.pushFallbackResult(state.reply, task));
      return;
    }
    void finishForeground().catch((e) => f.log.error("Failed to deliver the reply", { error: errorText(e) }));
  };

  const onChunk = (event: StreamEvent) => {
    if (event.message_id !== message.id) return;
    task.lastActivityAt = f.deps.now();
    if (event.error) {
      if (!state.content) {
        f.log.warn("Stream chunk error", { id: message.id, error: event.error });
        state.failedEarly = true;
        wait.finish();
        if (task.status === "background") void f.handleBackgroundTaskError(message, event.error);
        return;
      }
      f.log.warn("Stream error after content received, treating as done", { id: message.id });
    }
    if (event.chunk) {
      state.content = true;
      wait.finish();
      state.reply += event.chunk;
      if (task.status !== "background") buffer.put(event.chunk, false);
    }
    if (event.done) onDone();
  };
  const onPing = (event: StreamEvent) => {
    if (event.message_id !== message.id) return;
    task.lastActivityAt = f.deps.now();
    if (event.chunk?.startsWith("tool:") && !state.content && task.status !== "background") wait.arm(TOOL_WAIT_MS);
  };
  unlisten.push(await commands.listen(CHUNK_EVENT, onChunk), await commands.listen(PING_EVENT, onPing));

  const endpoint = bridge.gatewayEndpointFor(task.respondingDeviceId);
  f.log.info("[Gateway] Starting stream request", { id: message.id, port: endpoint.port });
  const messages = JSON.stringify([
    { role: "system", content: prompt },
    { role: "user", content: text },
  ]);
  const call: Promise<SendResult> = countedStream(() =>
    commands.sendToGatewayStream({ port: endpoint.port, messages, messageId: message.id, gatewayToken: endpoint.token ?? null, sessionKey: task.sessionKey }),
  );
  // The end of the call also ends the wait: a reply that ended answers at once.
  const settled = call.then(
    (r) => ({ ok: true as const, r }),
    (e: unknown) => ({ ok: false as const, e }),
  );
  void settled.then(() => {
    state.callSettled = true;
    wait.finish();
  });
  await wait.ended;

  if (!state.content && !state.doneHandled && !state.failedEarly && !state.callSettled) {
    goBackground(f, message, task, buffer, smartText);
    void settled.then((s) => {
      if (!s.ok) return f.handleBackgroundTaskError(message, errorText(s.e));
      if (!s.r.success && !state.content) return f.handleBackgroundTaskError(message, s.r.error || NO_RESPONSE_ERROR);
      if (!state.doneHandled) setTimeout(onDone, FINAL_EVENT_GRACE_MS);
    });
    return;
  }

  const outcome = await settled;
  if (!outcome.ok) throw outcome.e;
  if (!outcome.r.success && !state.content && f.tasks.get(message.id) === task && !state.doneHandled) {
    f.endTask(message.id, { cleanup: true });
    await bridge.respond(message.id, friendlyGatewayError(outcome.r.error || NO_RESPONSE_ERROR), "text", message.from_device_id, task.respondingDeviceId).catch(() => undefined);
    return;
  }
  // A call that succeeded before its final event reached us: the event gets a moment.
  if (outcome.r.success && !state.doneHandled) setTimeout(onDone, FINAL_EVENT_GRACE_MS);
}

function goBackground(f: Forwarder, message: InboxMessage, task: ActiveTask, buffer: ChunkBuffer, smartText: string | null): void {
  task.status = "background";
  f.log.info("Switching to background mode (no chunk in 30s)", { id: message.id });
  const ack = smartText || BACKGROUND_ACK_TEXT;
  buffer.put(ack, true);
  void f.deps.bridge
    .respond(message.id, ack, "text", message.from_device_id, task.respondingDeviceId)
    .catch((e) => f.log.warn("Failed to answer the acknowledgement", { error: errorText(e) }))
    .then(() => f.storeAnswer(message, "-ack", ack));
}

// The answer of a finished reply; an answer refused for want of allowance gets the
// allowance text instead, pushed when even that is refused.
async function deliverAnswer(f: Forwarder, message: InboxMessage, task: ActiveTask, answer: string): Promise<void> {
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
