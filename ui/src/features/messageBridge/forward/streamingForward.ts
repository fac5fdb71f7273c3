// The streamed forward of one text message: acknowledged at once, relayed to the phone in
// chunks (sealed when the phone has a key), and switched to background mode when no
// content comes within 30 s (60 s after each tool ping).
import type { ServerDevice } from "../../deviceRegistration/types";
import type { InboxMessage } from "../inbound";
import { ChunkBuffer, type StreamSealing } from "./chunkBuffer";
import type { Forwarder } from "./forwarder";
import { createStreamEncryptor } from "./streamSealing";
import { ReplyRelay } from "./replyRelay";
import { errorText } from "../../../lib/errors/errorText";
import { DECRYPTION_NOTICE_TEXT, friendlyGatewayError, QUEUE_NOTICE_TEXT, templateAck } from "./texts";
import type { ActiveTask } from "./types";

// Sealed when the phone has a key and the panel its pair; blocked when the phone has a key
// that cannot be used.
function sealingFor(f: Forwarder, sender: ServerDevice | undefined, messageId: string): StreamSealing {
  // A phone the bridge does not know (any more: another account signed in meanwhile) may have
  // a key: nothing is streamed to it.
  if (!sender) {
    f.log.error("The sender is not one of the account's known devices, nothing will be streamed", { id: messageId });
    return { mode: "blocked" };
  }
  const recipient = sender.encryption_public_key;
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

  const text = message.decryptedContent ?? message.content;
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
  const [smartText, agentText] = await Promise.all([smart, content.hasMedia(text) ? f.mediaText(message, text, sender) : Promise.resolve(text)]);

  try {
    const relay = new ReplyRelay(f, message, task, buffer, sender);
    await relay.run(await f.promptFor(message), agentText, smartText);
  } catch (error) {
    f.endTask(message.id, { cleanup: true });
    f.log.error("Failed to forward to gateway (streaming)", { error: errorText(error) });
    await bridge.respond(message.id, friendlyGatewayError(errorText(error)), "text", message.from_device_id, responding).catch(() => undefined);
    bridge.remove(message.id);
  }
}
