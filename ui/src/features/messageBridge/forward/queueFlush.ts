// The flush of the gateway message queue. While the queue holds messages the gateway is
// probed every 5 s; once it runs, each message queued less than 5 minutes ago is forwarded
// and its result pushed to the phone (metadata {queued_result: true}, sealed), since the
// queue notice already answered it; older ones get the offline text.
import type { InboxMessage } from "../inbound";
import type { Forwarder } from "./forwarder";
import { forwardToGateway } from "./plainForward";
import { errorText } from "../../../lib/errors/errorText";
import { OFFLINE_TEXT } from "./texts";
import { QUEUE_PROBE_MS } from "./types";

export const QUEUED_RESULT_META = { queued_result: true };

export class QueueFlusher {
  private timer: ReturnType<typeof setInterval> | null = null;
  private busy = false;

  constructor(private readonly f: Forwarder) {}

  // Called after a message was queued: starts the probe unless it runs.
  watch(): void {
    this.timer ??= setInterval(() => void this.tick(), this.f.deps.waits?.queueProbeMs ?? QUEUE_PROBE_MS);
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  private async tick(): Promise<void> {
    const queue = this.f.deps.queue;
    if (queue.isEmpty()) return this.stop();
    if (this.busy) return;
    this.busy = true;
    try {
      const alive = await this.f.deps.commands.isGatewayPortAlive().catch(() => false);
      if (!alive) return;
      const { fresh, stale } = queue.drain();
      this.f.log.info("Gateway running again, flushing queued messages", { fresh: fresh.length, stale: stale.length });
      for (const m of stale) await this.push(m, OFFLINE_TEXT);
      for (const m of fresh) await forwardToGateway(this.f, m, (text) => this.push(m, text));
      if (queue.isEmpty()) this.stop();
    } finally {
      this.busy = false;
    }
  }

  private async push(message: InboxMessage, text: string): Promise<void> {
    const responding = this.f.responderOf(message);
    if (!responding || !message.from_device_id) return;
    await this.f.pushToPhone(message.from_device_id, text, QUEUED_RESULT_META, responding).catch((e) =>
      this.f.log.error("Failed to push queued message result", { error: errorText(e) }),
    );
  }
}
