// The non-streaming forward (`send_to_gateway`): the fallback of the streamed one, and the
// road of queued messages once the gateway runs again. It keeps no active task and writes
// no active-message record.
import type { InboxMessage } from "../inbound";
import type { Forwarder } from "./forwarder";
import { errorText } from "../../../lib/errors/errorText";
import { DECRYPTION_NOTICE_TEXT, friendlyGatewayError, NO_RESPONSE_ERROR } from "./texts";

// How the answer reaches the phone: by default as the answer to the message.
export type Deliver = (text: string) => Promise<unknown>;

export async function forwardToGateway(f: Forwarder, message: InboxMessage, deliverAs?: Deliver): Promise<void> {
  const { bridge, commands } = f.deps;
  const responding = f.responderOf(message);
  if (!responding) return;
  const deliver: Deliver = deliverAs ?? ((text) => bridge.respond(message.id, text, "text", message.from_device_id, responding));
  if (message.decryptionFailed) {
    await deliver(DECRYPTION_NOTICE_TEXT).catch(() => undefined);
    bridge.remove(message.id);
    return;
  }
  try {
    const text = message.decryptedContent ?? message.content;
    f.log.info("Forwarding message to Drumvale gateway", { id: message.id });
    await f.storeTurn(message, text);
    const sender = f.senderOf(message);
    const agentText = f.deps.content.hasMedia(text) ? await f.mediaText(message, text, sender) : text;
    const prompt = await f.promptFor(message);
    const endpoint = bridge.gatewayEndpointFor(responding);
    const result = await commands.sendToGateway({
      port: endpoint.port,
      messages: JSON.stringify([
        { role: "system", content: prompt },
        { role: "user", content: agentText },
      ]),
      gatewayToken: endpoint.token ?? null,
      sessionKey: bridge.sessionKeyOf(message),
    });
    if (result.success && result.response) {
      const processed = await f.replyWithFiles(result.response, sender);
      await deliver(processed);
      f.deps.pointsChanged();
      await f.storeAnswer(message, "-response", processed);
      return;
    }
    await deliver(friendlyGatewayError(result.error || NO_RESPONSE_ERROR));
  } catch (error) {
    f.log.error("Failed to forward to gateway", { error: errorText(error) });
    await deliver(friendlyGatewayError(errorText(error))).catch(() => undefined);
    bridge.remove(message.id);
  }
}

// The forward the dispatch runs for a text message: streamed, else plain; the message's
// task (when the streamed forward registered one) ends after the plain forward.
export async function forwardText(f: Forwarder, message: InboxMessage, streaming: (m: InboxMessage) => Promise<void>): Promise<void> {
  try {
    await streaming(message);
  } catch (error) {
    f.log.warn("Streaming failed, falling back to non-streaming", { error: errorText(error) });
    try {
      await forwardToGateway(f, message);
    } catch (fallbackError) {
      f.log.error("forwardToGateway fallback error", { error: errorText(fallbackError) });
    } finally {
      f.endTask(message.id, { cleanup: true });
    }
  }
}
