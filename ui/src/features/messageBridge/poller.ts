// The polling loop: every 5 s while the socket is down (doubling to 60 s after failures),
// every 30 s as the safety net while it is up. 401 and 403 failures are left to the
// service client.
import { errorText } from "../../lib/errors/errorText";
import type { Logger } from "../../lib/logger/logger";

export const POLL_FALLBACK_MS = 5000;
export const POLL_SAFETY_NET_MS = 30000;
export const POLL_MAX_MS = 60000;

export interface PollerDeps {
  poll: (mode: "safety net" | "fallback") => Promise<void>;
  isConnected: () => boolean;
  onError: (text: string | null) => void;
  log: Logger;
}

export class Poller {
  private interval = POLL_FALLBACK_MS;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;

  constructor(private readonly deps: PollerDeps) {}

  start(): void {
    this.running = true;
    this.schedule();
  }

  stop(): void {
    this.running = false;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  // The socket went up or down: the interval starts afresh and the loop restarts.
  connectionChanged(connected: boolean): void {
    this.interval = connected ? POLL_SAFETY_NET_MS : POLL_FALLBACK_MS;
    if (!this.running) return;
    if (this.timer) clearTimeout(this.timer);
    this.schedule();
  }

  get currentInterval(): number {
    return this.interval;
  }

  private schedule(): void {
    const wait = this.deps.isConnected() ? POLL_SAFETY_NET_MS : this.interval;
    this.timer = setTimeout(() => void this.cycle(), wait);
  }

  private async cycle(): Promise<void> {
    const connected = this.deps.isConnected();
    try {
      await this.deps.poll(connected ? "safety net" : "fallback");
      if (!this.running) return;
      this.deps.onError(null);
      this.interval = this.deps.isConnected() ? POLL_SAFETY_NET_MS : POLL_FALLBACK_MS;
    } catch (error) {
      if (!this.running) return;
      const text = errorText(error);
      if (!text.includes("401") && !text.includes("403")) {
        this.deps.log.warn("[Poll] Failed to poll messages", { error: text });
        this.deps.onError(text);
        this.interval = Math.min(this.interval * 2, POLL_MAX_MS);
      }
    }
    if (this.running) this.schedule();
  }
}
